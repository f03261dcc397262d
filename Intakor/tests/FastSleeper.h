#pragma once
// A sleeper for tests of retry loops: it records every pause asked for and
// waits only a moment of real time instead, so schedules of minutes run in
// milliseconds while loops still cannot spin freely.

#include <chrono>
#include <mutex>
#include <vector>

#include "Support_Core/Clock.h"

namespace Intakor::Testing {

class FastSleeper final : public Support::Sleeper {
 public:
  explicit FastSleeper(std::chrono::milliseconds real = std::chrono::milliseconds(2)) : real_(real) {}

  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    return Support::real_sleeper().sleep_for(std::min<std::chrono::nanoseconds>(d, real_), stop);
  }

  std::vector<std::chrono::milliseconds> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // The pauses asked for that are at least `min` long (the retry pauses,
  // leaving out the 1 ms pacing pauses).
  std::vector<std::chrono::milliseconds> asked_at_least(std::chrono::milliseconds min) const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : asked()) {
      if (d >= min) out.push_back(d);
    }
    return out;
  }

 private:
  std::chrono::milliseconds real_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> asked_;
};

}  // namespace Intakor::Testing
