#pragma once
// The range of a type's distance statistics (a mean and a standard
// deviation of DTW distances per channel), checked wherever statistics
// enter a group: a packet from the cloud or a merge, and a stored type.

#include <span>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/signature/Limits.h"

namespace Analyra::fileIO {

// The library caps a DTW distance through its cell sentinel (about a
// million). A cycle is known while its largest channel z-score
// (d - mean) / deviation stays below 7 (below 3 alone, or below 7 with an
// average below 2). With mean and deviation at most cap / 8, a channel at
// the cap scores at least (cap - cap / 8) / (cap / 8) = 7: it makes its
// cycle unknown whatever the other channels score, as sound statistics
// (distances far below the cap) do. A larger bound lets a type claim any
// cycle within the cap: a deviation of 9e5 scores a channel at the cap
// about 1.1, and the cycle comes out as that type.
inline constexpr float kMaxStatsValue = Signature::kCellSentinel / 8.0f;

// Whether every row of two values in `rows` is [mean, deviation] with both
// finite and within 0..kMaxStatsValue (rows of other widths are the
// shape checks' concern and are passed over). The error names the first
// value out of range.
Support::Status statsRowsInRange(std::span<const std::vector<float>> rows);

}  // namespace Analyra::fileIO
