#include "Support_Core/Clock.h"

#include <thread>

namespace Support {

bool RealSleeper::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  // Wake early when a stop is requested, so tasks end promptly.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Both are never destroyed: threads still running while the process exits
// (a log's flusher, say) may use them after static destructors have run.
Clock& system_clock() {
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

Sleeper& real_sleeper() {
  static RealSleeper* const sleeper = new RealSleeper;
  return *sleeper;
}

std::int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::tm local_time(Clock::time_point t) {
  const auto secs = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  if (::localtime_r(&secs, &tm) == nullptr) tm = std::tm{};
  return tm;
}

}  // namespace Support
