/*
 * Measures the period from the last line written, not the last call, so steady repeats still get a
 * line through once it runs out.
 */
#include "WarningThrottle.h"

namespace Dispatra {

std::optional<std::string> WarningThrottle::pass(const std::string& text,
                                                 std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < kWarningPeriod) {
    ++held_;
    return std::nullopt;
  }
  std::string line = text;
  if (held_ > 0) {
    line += " (" + std::to_string(held_) + " more like it since the last such line)";
  }
  last_ = now;
  held_ = 0;
  return line;
}

}  // namespace Dispatra
