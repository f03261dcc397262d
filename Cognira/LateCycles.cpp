#include "LateCycles.h"

#include <algorithm>
#include <cstdint>

namespace Cognira {

LateCycles::Start LateCycles::begin(std::chrono::steady_clock::time_point start,
                                    const std::function<std::size_t()>& waiting) {
  Start out;
  const std::size_t now_waiting = waiting();
  const bool late = period_.count() > 0 && have_previous_ && start - previous_ >= 2 * period_;
  if (late) {
    out.late = static_cast<std::size_t>(std::min<std::int64_t>((start - previous_) / period_ - 1, kMaxCatchUpLooks));
    if (since_kept_up_ < kKeptUpCycles) {
      looks_left_ = std::max(kCatchUpLooks, out.late);
    } else {
      looks_left_ = 0;
      catch_up_ = 0;
      out.behind = !said_behind_;
      said_behind_ = true;
    }
  }
  const bool in_step = have_previous_ && !late && now_waiting <= 1;
  previous_ = start;
  have_previous_ = true;
  if (catch_up_ == 0 && looks_left_ > 0) {
    --looks_left_;
    catch_up_ = now_waiting;
    out.found = catch_up_;
  }
  if (catch_up_ > 0) {
    --catch_up_;
    out.take_oldest = true;
  }
  // A catch-up cycle drains the queue itself: no evidence of keeping up.
  began_in_step_ = in_step && !out.take_oldest;
  return out;
}

void LateCycles::end(bool paused) {
  if (paused || began_in_step_) {
    since_kept_up_ = 0;
    said_behind_ = false;
  } else {
    ++since_kept_up_;
  }
}

void LateCycles::forget() {
  have_previous_ = false;
  since_kept_up_ = kKeptUpCycles;
  began_in_step_ = false;
  catch_up_ = 0;
  looks_left_ = 0;
}

}  // namespace Cognira
