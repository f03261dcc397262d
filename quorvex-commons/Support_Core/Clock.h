#pragma once
// Time as a dependency: every "now" and every pause goes through these
// interfaces, so tests can move time by hand and never sleep for real.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <stop_token>

namespace Support {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Wall-clock time (used for stamps in records, logs and keys).
  virtual time_point now() const = 0;
  // Monotonic time for measuring intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Pauses for `d`. Returns false when `stop` was requested before the pause
  // ended (the caller should wind down), true otherwise.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;
};

// The real clock and sleeper.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
};

// Process-wide defaults for code that is not handed a clock explicitly.
Clock& system_clock();
Sleeper& real_sleeper();

// A wall time as whole seconds, and as nanoseconds, since the Unix epoch,
// rounded down; 64 bits on every board (time_t has 32 on the 32-bit ones).
std::int64_t unix_seconds(Clock::time_point t);
std::int64_t unix_nanoseconds(Clock::time_point t);

// A wall time as the local calendar time of the process's time zone (TZ).
// Code that changes TZ while running calls tzset() after.
std::tm local_time(Clock::time_point t);

}  // namespace Support
