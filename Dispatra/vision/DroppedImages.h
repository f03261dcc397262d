#pragma once
// An image the vision road cannot take (a truncated or damaged JPEG, one
// too large): it gives no record, no alert and nothing stored. The log
// names each such image; the console (through the launcher) says each
// cause once, so a camera that sends broken images is not silent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>


namespace Dispatra {

// So many causes are said on the console; further ones are only logged.
inline constexpr std::size_t kMostSaidImageCauses = 8;
// At most so many log lines a minute for each cause (and as many for all
// causes past kMostSaidImageCauses); the next line counts those held back.
inline constexpr std::size_t kDroppedImageLinesPerMinute = 10;

// The start of the line said once per cause; the launcher shows it.
inline constexpr std::string_view kImageDroppedLine = "Image dropped: ";

class DroppedImages {
 public:
  struct Lines {
    // "Image dropped: <id> (group <G>) cannot be taken (<cause>): no record,
    // no alert, nothing stored; later images dropped for this cause are
    // named in the log only": the first time of each cause.
    std::optional<std::string> said;
    // "Image <id> (group <G>) dropped: <cause>" for the others, at most
    // kDroppedImageLinesPerMinute a minute per cause, the next one saying
    // how many were held back.
    std::optional<std::string> logged;
  };
  // Image `id` of group `group` (outside text, escaped and cut here) was
  // dropped for `cause` at `now`.
  Lines dropped(const std::string& id, const std::string& group, const std::string& cause,
                std::chrono::steady_clock::time_point now);

 private:
  struct Window {
    std::deque<std::chrono::steady_clock::time_point> written;  // within the last minute
    std::uint64_t held_back = 0;
  };
  std::optional<std::string> admit(Window& w, std::chrono::steady_clock::time_point now, std::string line);

  std::mutex mutex_;  // guards the fields below
  std::map<std::string, Window> causes_;
  Window unsaid_;  // the causes past kMostSaidImageCauses
};

}  // namespace Dispatra
