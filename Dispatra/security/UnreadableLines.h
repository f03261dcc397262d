#pragma once
// The lines that messages a task cannot read give on one inbound channel.
// Anyone who can publish on the bus can send such messages at will, and
// one line each would fill the disk (the dated alert log is kept for seven
// days) or rotate the program's log away; so at most
// kUnreadableLinesPerMinute of them are written in a minute, the rest
// are left out and counted, and the count is said in one line once the
// minute has ended: at the channel's next message, read or not, or at the
// task's end. Only these lines are bounded: the alert log takes every
// alert line as before.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "Logging_Core/LineBound.h"

namespace Dispatra {

inline constexpr int kUnreadableLinesPerMinute = 10;

class UnreadableLines {
 public:
  using Write = std::function<void(const std::string&)>;

  // `channel`: the channel's name, as the count line says it.
  explicit UnreadableLines(std::string channel);

  // At every message of the channel, before its lines: writes through
  // `write`, when a minute with lines left out has ended by `now`,
  // "Unreadable messages on <channel>: <N> more lines left out (at most
  // <bound> a minute)".
  void settle(std::chrono::steady_clock::time_point now, const Write& write);
  // One line of a message that cannot be read, at `now`: true when it is
  // to be written.
  bool admit(std::chrono::steady_clock::time_point now);
  // At the task's end: the count line of what was left out so far, if any.
  void finish(const Write& write);

  // The count line for `left_out` lines.
  std::string count_line(std::uint64_t left_out) const;

 private:
  std::string channel_;
  Logger::LineBound bound_;
};

}  // namespace Dispatra
