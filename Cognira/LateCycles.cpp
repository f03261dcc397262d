/*
 * Decides at the start of each cycle whether it takes the latest reading or works through the
 * queue, oldest first. The caller runs begin, asks may_pause, then calls end, which records
 * whether the cycle kept up; the next late begin relies on that record.
 */
#include "LateCycles.h"

#include <algorithm>
#include <cstdint>

namespace Cognira {

LateCycles::Start LateCycles::begin(std::chrono::steady_clock::time_point start,
                                    const std::function<std::size_t()>& waiting) {
  Start out;
  const std::size_t now_waiting = waiting();
  const bool late = period_.count() > 0 && have_previous_ && start - previous_ >= 2 * period_;
  // Kept up: on time, and at most one message came since the cycle before
  // took its reading.
  began_in_step_ = have_previous_ && !late && now_waiting <= left_ + 1;
  if (late) {
    // With a 100 ms period and a 350 ms gap, 350 / 100 - 1 gives 2 missed periods.
    out.late = static_cast<std::size_t>(std::min<std::int64_t>((start - previous_) / period_ - 1, kMaxCatchUpLooks));
    if (since_kept_up_ < kKeptUpCycles) {
      // A catch-up under way goes on, with this cycle's periods added.
      catching_up_ = true;
      drained_ = true;  // what waits now is said
      looks_left_ = std::max(looks_left_, std::max(kCatchUpLooks, out.late));
      // With 3 waiting and 2 periods missed, the bound is 3 + 2 × 3 + 2 = 11.
      bound_ = now_waiting + 2 * (out.late + 1) + kCatchUpLooks;
    } else {
      catching_up_ = false;
      out.behind = !said_behind_;
      said_behind_ = true;
    }
  }
  previous_ = start;
  have_previous_ = true;
  hurry_ = false;
  if (catching_up_ && now_waiting > bound_) {
    catching_up_ = false;
    out.fell_behind = now_waiting;
  }
  left_ = 0;
  if (catching_up_) {
    out.take_oldest = now_waiting > 0;
    if (now_waiting > 1) {
      if (drained_) out.found = now_waiting;
      drained_ = false;
      hurry_ = true;
      // This cycle takes one message itself.
      left_ = now_waiting - 1;
    } else {
      drained_ = true;
      if (looks_left_ > 0) --looks_left_;
      if (looks_left_ == 0) catching_up_ = false;
    }
  }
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

// Setting since_kept_up_ to its limit bars a catch-up until a cycle has kept up again.
void LateCycles::forget() {
  have_previous_ = false;
  since_kept_up_ = kKeptUpCycles;
  began_in_step_ = false;
  left_ = 0;
  catching_up_ = false;
  drained_ = true;
  hurry_ = false;
  looks_left_ = 0;
  bound_ = 0;
}

}  // namespace Cognira
