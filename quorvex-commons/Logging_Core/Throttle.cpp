/*
 * Lets one line per interval through and counts the rest under one lock.
 */
#include "Logging_Core/Throttle.h"

namespace Logger {

std::string WarningThrottle::Decision::suffix() const {
  if (held_back == 0) return {};
  return " (" + std::to_string(held_back) + " more since the last such line)";
}

WarningThrottle::Decision WarningThrottle::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (written_ && now - last_ < interval_) {
    ++held_back_;
    return {};
  }
  // The count is taken before the reset below, or suffix would always say nothing.
  Decision d{true, held_back_};
  written_ = true;
  last_ = now;
  held_back_ = 0;
  return d;
}

}  // namespace Logger
