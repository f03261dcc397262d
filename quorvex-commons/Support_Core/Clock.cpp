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

}  // namespace Support
