#pragma once
// The lines the engine logs (and so prints on the console the launcher
// shows) when channels go stale, when their readings are refused (Intake.h)
// and when their readings come back. One
// cycle gives at most one line each way, naming every channel that changed
// that way at the cycle; a feed that stops and starts again and again, or
// many channels, cannot flood the log and the console: at most
// kFreshnessLinesPerMinute lines in a minute, the ones past that are left
// out and counted, and the first cycle after that minute says how many.
//
// The minute is measured on the steady clock from the first line it holds.
// Kept for the life of the process, like the freshness it reports.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Logging_Core/LineBound.h"

namespace Cognira {

// Stale and back lines logged in one minute at most.
inline constexpr int kFreshnessLinesPerMinute = 10;
inline constexpr std::chrono::minutes kFreshnessLineWindow = Logger::kLineBoundWindow;
// The channel names of one line take at most this many bytes (as written
// in the line, with their separators; the first is always named), and the
// line counts the others: so a line stays within the 400 bytes the
// launcher shows of a line.
inline constexpr std::size_t kNamedChannelBytes = 200;

class FreshnessLines {
 public:
  // `stale_periods`: AI_general.StalePeriods, as the stale line says it.
  explicit FreshnessLines(int stale_periods)
      : stale_periods_(stale_periods), bound_(kFreshnessLinesPerMinute, kFreshnessLineWindow) {}

  // One cycle at `now`: the names (as configured; escaped here) of the
  // channels that have just gone stale, of those whose readings have just
  // come back, and of those whose readings have just begun to be refused,
  // in the order they are read. Returns the lines to log, in order: the
  // count of the lines left out of the minute that has ended, if any, then
  // the stale line, the refused line and the back line, each when it has a
  // channel and fits the minute's bound. Call it every cycle, with or
  // without changes.
  std::vector<std::string> cycle(const std::vector<std::string>& went_stale,
                                 const std::vector<std::string>& came_back,
                                 std::chrono::steady_clock::time_point now,
                                 const std::vector<std::string>& refused = {});

 private:
  int stale_periods_;
  Logger::LineBound bound_;
};

}  // namespace Cognira
