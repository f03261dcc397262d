#include "FeedGapConsole.h"

#include "Support_Core/FeedGapLines.h"

namespace launcher {

std::optional<std::string> feed_gap_console_line(std::string_view line, bool training) {
  // The line as the program's logger writes it: a time stamp, the level,
  // then the text.
  if (auto at = line.find(Support::kLackingPayloadLine); at != std::string_view::npos) {
    std::string_view gap = line.substr(at + Support::kLackingPayloadLine.size());
    if (gap.substr(0, Support::kPayloadsLack.size()) != Support::kPayloadsLack) return std::nullopt;
    return std::string(training ? "training waits: " : "[!] No feed: ") + std::string(gap);
  }
  if (line.size() >= Support::kPayloadsWholeAgain.size() &&
      line.substr(line.size() - Support::kPayloadsWholeAgain.size()) == Support::kPayloadsWholeAgain) {
    return "[*] Feed: " + std::string(Support::kPayloadsWholeAgain);
  }
  return std::nullopt;
}

}  // namespace launcher
