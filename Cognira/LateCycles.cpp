#include "LateCycles.h"

#include <algorithm>
#include <cstdint>

namespace Cognira {

LateCycles::Start LateCycles::begin(std::chrono::steady_clock::time_point start,
                                    const std::function<std::size_t()>& waiting) {
  Start out;
  if (period_.count() > 0 && have_previous_ && since_pause_ < kKeptUpCycles && start - previous_ >= 2 * period_) {
    out.late = static_cast<std::size_t>(std::min<std::int64_t>((start - previous_) / period_ - 1, kMaxCatchUpLooks));
    looks_left_ = std::max(kCatchUpLooks, out.late);
  }
  previous_ = start;
  have_previous_ = true;
  if (catch_up_ == 0 && looks_left_ > 0) {
    --looks_left_;
    catch_up_ = waiting();
    out.found = catch_up_;
  }
  if (catch_up_ > 0) {
    --catch_up_;
    out.take_oldest = true;
  }
  return out;
}

void LateCycles::forget() {
  have_previous_ = false;
  since_pause_ = kKeptUpCycles;
  catch_up_ = 0;
  looks_left_ = 0;
}

}  // namespace Cognira
