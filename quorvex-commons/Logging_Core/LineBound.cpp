/*
 * Caps the lines let through in a window of time, with all state under one mutex. admit() opens a
 * window but never checks its age; only take_ended() closes it.
 */
#include "Logging_Core/LineBound.h"

#include <algorithm>

namespace Logger {

LineBound::LineBound(int per_window, std::chrono::steady_clock::duration window)
    : per_window_(std::max(per_window, 1)), window_(window) {}

std::uint64_t LineBound::take_ended(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!open_ || now - start_ < window_) return 0;
  open_ = false;
  const std::uint64_t n = left_out_;
  left_out_ = 0;
  return n;
}

std::uint64_t LineBound::take_all() {
  std::lock_guard lock(mutex_);
  // The window stays open and written_ is kept, so a full window goes on refusing.
  const std::uint64_t n = left_out_;
  left_out_ = 0;
  return n;
}

bool LineBound::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!open_) {
    open_ = true;
    start_ = now;
    written_ = 0;
  }
  if (written_ >= per_window_) {
    ++left_out_;
    return false;
  }
  ++written_;
  return true;
}

}  // namespace Logger
