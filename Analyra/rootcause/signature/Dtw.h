#pragma once
// Dynamic time warping over value and time, as the signature library
// compares cycles with type waveforms and waves with each other. This is
// the library's own banded distance, not the plain |a-b| distance the
// model store uses to match types.

#include <cstdint>
#include <span>

#include "Limits.h"

namespace Analyra::Signature {

// DTW distance of a (n values) and b (m values), n and m at most
// kMaxOfPeriodLen. Local cost sqrt((a_i - b_j)^2 + (t_i - t_j)^2) with
// t_k = k * aiFeedRate; band half-width r = max(|n - m|, maxIndexDistance);
// every cell starts at kCellSentinel except the origin. The minimum and the
// sum are taken in double and stored as float. Series longer than the
// table give kCellSentinel. Allocates nothing.
float dtw(std::span<const float> a, std::span<const float> b, int32_t maxIndexDistance, float aiFeedRate);

// DTW by length option, with m = the shorter length:
// E_RC_DIFFERENT_PEIOD_OPTION1 full lengths, E_RC_REMOVE_FROM_LAST_VALUE_OPTION2
// the first m values of each, any other option the last m values of the
// longer one against the shorter.
float clusterDTWOption(std::span<const float> a, std::span<const float> b, int32_t maxIndexDistance,
                       float aiFeedRate, int32_t option);

// Samples per second: the integer part of 1 / aiFeedRate computed in
// float (100 ms gives 10 where double would give 9).
int32_t samplesPerSecond(float aiFeedRate);

}  // namespace Analyra::Signature
