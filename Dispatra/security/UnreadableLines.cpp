/*
 * Leaves the counting to a LineBound and turns the counts it hands back into one summary line for
 * the caller's writer.
 */
#include "UnreadableLines.h"

namespace Dispatra {

UnreadableLines::UnreadableLines(std::string channel)
    : channel_(std::move(channel)), bound_(kUnreadableLinesPerMinute) {}

std::string UnreadableLines::count_line(std::uint64_t left_out) const {
  return "Unreadable messages on " + channel_ + ": " + std::to_string(left_out) +
         " more lines left out (at most " + std::to_string(bound_.per_window()) + " a minute)";
}

void UnreadableLines::settle(std::chrono::steady_clock::time_point now, const Write& write) {
  if (const std::uint64_t n = bound_.take_ended(now); n > 0) write(count_line(n));
}

bool UnreadableLines::admit(std::chrono::steady_clock::time_point now) { return bound_.admit(now); }

// Takes the count without asking the time, so a minute still running is reported too, which settle
// would leave for later.
void UnreadableLines::finish(const Write& write) {
  if (const std::uint64_t n = bound_.take_all(); n > 0) write(count_line(n));
}

}  // namespace Dispatra
