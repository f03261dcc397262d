/*
 * Turns output lines of the programs into the few lines the console shows, and answers nullopt for
 * the rest. The importer and vision functions accept only text right after a leading stamp and
 * warning level, while feed_gap_console_line looks for its marker anywhere or for a closing text.
 * FeedGapConsole wraps the latter and remembers the last text shown, so one instance must see a
 * run's lines in order.
 */
#include "FeedGapConsole.h"

#include "Support_Core/FeedGapLines.h"

namespace launcher {

namespace feed_gap_console {
namespace {

// The text after "<stamp> [WARNING]: " when it begins with `marker`: a
// warning of the program itself, not a payload it logs that holds the
// words.
std::optional<std::string_view> own_warning(std::string_view line, std::string_view marker) {
  constexpr std::string_view kLevel = "[WARNING]: ";
  const std::size_t at = line.find(kLevel);
  if (at == std::string_view::npos) return std::nullopt;
  // A letter before the first level mark, such as another level's name, rejects the line; an empty
  // prefix passes.
  if (line.substr(0, at).find_first_not_of("0123456789/:. ") != std::string_view::npos) return std::nullopt;
  std::string_view text = line.substr(at + kLevel.size());
  if (text.substr(0, marker.size()) != marker) return std::nullopt;
  return text.substr(marker.size());
}

}  // namespace
}  // namespace feed_gap_console

std::optional<std::string> importer_console_line(std::string_view line, bool training) {
  if (auto reason = feed_gap_console::own_warning(line, Support::kDiscardedPayloadLine)) {
    return std::string(training ? "training waits: " : "[!] No feed: ") +
           "the importer discards every payload whole: " + std::string(*reason);
  }
  const std::string taken = "Payload taken again: " + std::string(Support::kPayloadsTakenAgain);
  // The line must end right after the phrase: any further text leaves `rest` non-empty.
  if (auto rest = feed_gap_console::own_warning(line, taken); rest && rest->empty()) {
    return "[*] Feed: " + std::string(Support::kPayloadsTakenAgain);
  }
  return std::nullopt;
}

std::optional<std::string> vision_output_console_line(std::string_view line) {
  if (auto rest = feed_gap_console::own_warning(line, "Image dropped: ")) {
    return "[!] Image dropped: " + std::string(*rest);
  }
  return std::nullopt;
}

std::optional<std::string> FeedGapConsole::line(std::string_view program_line, bool training) {
  auto shown = feed_gap_console_line(program_line, training);
  if (!shown) return std::nullopt;
  const std::size_t since = shown->rfind(" since ");
  // Without " since " the npos from rfind makes the key the whole text. The lead-in stays in the
  // key, so the same gap shows again once `training` flips.
  std::string key = shown->substr(0, since);
  if (key == last_) return std::nullopt;
  last_ = std::move(key);
  return shown;
}

std::optional<std::string> feed_gap_console_line(std::string_view line, bool training) {
  // The line as the program's logger writes it: a time stamp, the level,
  // then the text.
  if (auto at = line.find(Support::kLackingPayloadLine); at != std::string_view::npos) {
    std::string_view gap = line.substr(at + Support::kLackingPayloadLine.size());
    if (gap.substr(0, Support::kPayloadsLack.size()) != Support::kPayloadsLack) return std::nullopt;
    return std::string(training ? "training waits: " : "[!] No feed: ") + std::string(gap);
  }
  // The size test comes first: on a shorter line the unsigned subtraction would wrap and substr
  // would throw.
  if (line.size() >= Support::kPayloadsWholeAgain.size() &&
      line.substr(line.size() - Support::kPayloadsWholeAgain.size()) == Support::kPayloadsWholeAgain) {
    return "[*] Feed: " + std::string(Support::kPayloadsWholeAgain);
  }
  return std::nullopt;
}

}  // namespace launcher
