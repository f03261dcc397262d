#pragma once
// Keeping lines that outside input can cause at will (a flood of messages
// that cannot be read, a feed that stops and starts again and again) from
// flooding a log: at most a fixed number of lines in a window of time, the
// ones past that left out and counted, and the count said once the window
// has ended. The window is measured on the steady clock from the first
// line it holds. Safe to call from several tasks.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Logger {

inline constexpr std::chrono::minutes kLineBoundWindow{1};

class LineBound {
 public:
  // At most `per_window` lines (at least 1) within `window`.
  explicit LineBound(int per_window, std::chrono::steady_clock::duration window = kLineBoundWindow);

  // The lines left out of a window that has ended by `now`, once (0 when
  // none were, or the window has not ended); the window is then closed,
  // and the next line admitted opens a new one. Call it before admit(), at
  // every occasion to say the count (each line that may be bounded, each
  // message, a task's end).
  std::uint64_t take_ended(std::chrono::steady_clock::time_point now);
  // The lines left out so far, window ended or not, once (a task's end).
  std::uint64_t take_all();
  // Counts one line against the window at `now`; false when it is left out.
  bool admit(std::chrono::steady_clock::time_point now);

  int per_window() const { return per_window_; }

 private:
  const int per_window_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mutex_;  // guards the fields below
  bool open_ = false;
  std::chrono::steady_clock::time_point start_{};
  int written_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace Logger
