#pragma once
// A clock and sleeper whose time moves only when the test says so. A sleep
// advances the manual time at once, so code under test never waits for real.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "Support_Core/Clock.h"

namespace TestSupport {

class ManualClock final : public Support::Clock, public Support::Sleeper {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1'700'000'000)))
      : now_(start), steady_(std::chrono::steady_clock::time_point(std::chrono::seconds(1))) {}

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Moves only the wall time (as a clock set by hand or by NTP does); the
  // steady time stays. `d` may be negative.
  void jump_wall(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<time_point::duration>(d);
  }
  // Records the pause and moves time forward by it.
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    }
    advance(d);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::chrono::steady_clock::time_point steady_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace TestSupport
