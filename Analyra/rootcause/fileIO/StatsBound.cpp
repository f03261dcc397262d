/*
 * Tests each two-value row in turn, mean before deviation, and stops at the first value out of
 * range.
 */
#include "rootcause/fileIO/StatsBound.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace Analyra::fileIO {

Support::Status statsRowsInRange(std::span<const std::vector<float>> rows) {
  const std::string bound = std::to_string(static_cast<int64_t>(kMaxStatsValue));
  for (const auto& row : rows) {
    if (row.size() != 2) continue;
    // Distances are never negative, so neither is their mean.
    if (row[0] < 0.0f) return Support::Error::failure("Stats: a mean below 0");
    // A NaN fails every comparison, so it passes the test above; the negated form catches it here,
    // and likewise for the deviation.
    if (!(row[0] <= kMaxStatsValue)) return Support::Error::failure("Stats: a mean beyond " + bound);
    if (row[1] < 0.0f) return Support::Error::failure("Stats: a standard deviation below 0");
    if (!(row[1] <= kMaxStatsValue)) return Support::Error::failure("Stats: a standard deviation beyond " + bound);
  }
  return {};
}

}  // namespace Analyra::fileIO
