#include "Support_Core/Clock.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Support {

bool RealSleeper::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  if (stop.stop_requested()) return false;
  // Wake early when a stop is requested, so tasks end promptly. A plain
  // condition variable on the stack, woken by a stop callback: every task's
  // pause (a log's flusher, the polls) comes here, and
  // condition_variable_any allocates its shared mutex and takes a second
  // lock on every wait.
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
  } wake;
  // Declared after `wake` and before the lock: on the way out the lock is
  // released first, so a callback running meanwhile can finish, and the
  // callback's removal waits for it before `wake` goes.
  const std::stop_callback on_stop(stop, [&wake] {
    std::lock_guard lock(wake.m);
    wake.stopped = true;
    wake.cv.notify_one();
  });
  std::unique_lock lock(wake.m);
  wake.cv.wait_for(lock, d, [&wake] { return wake.stopped; });
  return !wake.stopped;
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
