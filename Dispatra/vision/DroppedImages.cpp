/*
 * Turns a dropped image into one of two lines, or none: the first time a cause appears it yields a
 * line for the console, later a log line limited per minute. Identifiers and cause are cut and
 * escaped first, and the escaped cause is the key under which its window of recent lines is kept.
 * Once the table of causes is full, further causes share a single window, so neither memory nor
 * log volume grows with what cameras send. One mutex covers the table and the windows.
 */
#include "DroppedImages.h"

#include "Logging_Core/OutsideText.h"

namespace Dispatra {
namespace dropped_images {
namespace {

// Counted before escaping, so the text shown can be longer than this.
constexpr std::size_t kShownBytes = 100;

std::string shown(const std::string& text) {
  std::string out = Logger::outside_text(std::string_view(text).substr(0, kShownBytes));
  if (text.size() > kShownBytes) out += "...";
  return out;
}

}  // namespace
}  // namespace dropped_images

// A sliding window of one minute. Lines held back get no time stamp, so a steady flood does not
// keep the window closed. With 13 images in a few seconds, 10 are logged and 3 counted; the next
// line let through ends in "(3 more such images not named)" and resets the count.
std::optional<std::string> DroppedImages::admit(Window& w, std::chrono::steady_clock::time_point now,
                                                std::string line) {
  while (!w.written.empty() && now - w.written.front() >= std::chrono::minutes(1)) w.written.pop_front();
  if (w.written.size() >= kDroppedImageLinesPerMinute) {
    ++w.held_back;
    return std::nullopt;
  }
  w.written.push_back(now);
  if (w.held_back > 0) {
    line += " (" + std::to_string(w.held_back) + " more such images not named)";
    w.held_back = 0;
  }
  return line;
}

DroppedImages::Lines DroppedImages::dropped(const std::string& id, const std::string& group, const std::string& cause,
                                            std::chrono::steady_clock::time_point now) {
  using dropped_images::shown;
  const std::string image = shown(id) + " (group " + shown(group) + ")";
  // Causes that agree in their first 200 bytes become the same key and are treated as one cause.
  const std::string why = Logger::outside_text(std::string_view(cause).substr(0, 2 * dropped_images::kShownBytes));
  Lines lines;
  std::lock_guard lock(mutex_);
  auto it = causes_.find(why);
  // A new cause is stored just while there is room, so the map ends at kMostSaidImageCauses
  // entries. A cause arriving later finds no entry here, also when it repeats, and goes to unsaid_
  // below.
  if (it == causes_.end() && causes_.size() < kMostSaidImageCauses) {
    causes_[why].written.push_back(now);  // the said line is logged too
    lines.said = std::string(kImageDroppedLine) + image + " cannot be taken (" + why +
                 "): no record, no alert, nothing stored; later images dropped for this cause are named in the log "
                 "only";
    return lines;
  }
  lines.logged = admit(it != causes_.end() ? it->second : unsaid_, now, "Image " + image + " dropped: " + why);
  return lines;
}

}  // namespace Dispatra
