#pragma once
// Keeping a warning that outside input can repeat at will from flooding the
// log: the first occurrence is written at once, later ones at most once per
// interval, each written line saying how many were held back before it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Logger {

// How often a throttled warning may be written again.
inline constexpr std::chrono::seconds kWarningInterval{60};

class WarningThrottle {
 public:
  explicit WarningThrottle(std::chrono::steady_clock::duration interval = kWarningInterval)
      : interval_(interval) {}

  // One occurrence at `now`. Empty when its line is held back; otherwise
  // the text to append to the line: empty for the first occurrence,
  // " (N more since the last such line)" after N held back. Safe to call
  // from several tasks.
  struct Decision {
    bool write = false;
    std::uint64_t held_back = 0;
    std::string suffix() const;
  };
  Decision admit(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;  // guards the fields below
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace Logger
