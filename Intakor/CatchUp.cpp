#include "CatchUp.h"

#include <algorithm>

namespace Intakor {

std::size_t CatchUp::most_parts(std::chrono::steady_clock::time_point drain_start, std::size_t* late_out) {
  std::size_t late = 0;
  if (period_.count() > 0 && previous_ && drain_start > *previous_) {
    // A drain on time comes one period (and the drain's own time) after
    // the one before. Two whole periods or more: the drain is late, and
    // its readings may span as many periods as have passed, the part of a
    // period that the count leaves off included (one more than missed).
    const auto periods = static_cast<std::uint64_t>((drain_start - *previous_) / period_);
    if (periods > 1) late = static_cast<std::size_t>(std::min<std::uint64_t>(periods, kMaxCatchUpPeriods));
  }
  previous_ = drain_start;
  if (late_out) *late_out = late;
  if (late > 0) {
    owed_ = std::min(owed_ + late, kMaxCatchUpPeriods);
    drains_left_ = kCatchUpDrains;
  }
  if (drains_left_ == 0) owed_ = 0;
  return 1 + owed_;
}

void CatchUp::went_out(std::size_t parts) {
  const std::size_t paid = parts > 0 ? parts - 1 : 0;
  owed_ -= std::min(owed_, paid);
  if (drains_left_ > 0 && --drains_left_ == 0) owed_ = 0;
}

}  // namespace Intakor
