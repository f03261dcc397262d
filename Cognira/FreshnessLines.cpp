/*
 * Turns one cycle's lists of changed channels into log lines, at most one per kind of change, plus
 * a count of the lines held back earlier. cycle() asks the shared bound before each change line,
 * and channel_list() shortens the names that go into it.
 */
#include "FreshnessLines.h"

#include "Intake.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace Cognira {

namespace freshness_lines {
namespace {

// "channel a" or "channels a, b, c" (then "(and N more)" past the bound).
std::string channel_list(const std::vector<std::string>& names) {
  std::string listed;
  std::size_t named = 0;
  // The first name goes in whatever its length. The first later name that would pass the bound
  // ends the list, even if a shorter one follows: if the third of five does, the line reads
  // "channels a, b (and 3 more)".
  for (const auto& name : names) {
    std::string shown = (named > 0 ? ", " : "") + Logger::outside_text(name);
    if (named > 0 && listed.size() + shown.size() > kNamedChannelBytes) break;
    listed += shown;
    ++named;
  }
  if (named < names.size()) listed += " (and " + std::to_string(names.size() - named) + " more)";
  return (names.size() == 1 ? "channel " : "channels ") + listed;
}

}  // namespace
}  // namespace freshness_lines

std::vector<std::string> FreshnessLines::cycle(const std::vector<std::string>& went_stale,
                                               const std::vector<std::string>& came_back,
                                               std::chrono::steady_clock::time_point now,
                                               const std::vector<std::string>& refused) {
  std::vector<std::string> lines;
  // This count is added without admit(), so it takes no place among the new minute's lines.
  if (const std::uint64_t left_out = bound_.take_ended(now); left_out > 0) {
    lines.push_back("stale and back lines: " + std::to_string(left_out) + " left out in the last minute (at most " +
                    std::to_string(kFreshnessLinesPerMinute) + " a minute)");
  }
  const bool one = went_stale.size() == 1;
  // An empty list never reaches admit(), so a quiet cycle uses up none of the bound. When places
  // run short, stale lines come before refused ones, and back lines are last.
  if (!went_stale.empty() && bound_.admit(now)) {
    lines.push_back(freshness_lines::channel_list(went_stale) + ": no new reading for more than " +
                    std::to_string(stale_periods_) + " feed periods; " + (one ? "it is" : "they are") +
                    " stale: no band and no training until " + (one ? "its" : "their") + " readings come back");
  }
  if (!refused.empty() && bound_.admit(now)) {
    const bool single = refused.size() == 1;
    lines.push_back(freshness_lines::channel_list(refused) + ": " + (single ? "its" : "their") +
                    " readings are refused (beyond " + Support::format_e(kMaxReading) + "); " +
                    (single ? "it is" : "they are") + " left out until a reading is taken");
  }
  if (!came_back.empty() && bound_.admit(now)) {
    lines.push_back(freshness_lines::channel_list(came_back) + ": readings are back");
  }
  return lines;
}

}  // namespace Cognira
