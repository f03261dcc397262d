#pragma once
// Payloads the importer discards whole: one field the reader refuses (a
// text "NaN", a bare NaN) stops every channel, and the console would only
// say later that the channels are stale. So it is said once per change of
// the reason, and once when payloads are taken again, in a bounded number
// of lines a minute, never once a payload.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace Intakor {

// At most this many lines within kDiscardWindow; a change beyond that is
// said with the next payload the window allows, as things then stand.
inline constexpr std::size_t kDiscardLinesPerWindow = 6;
inline constexpr std::chrono::seconds kDiscardWindow{60};
// A reason is shown cut to this many bytes.
inline constexpr std::size_t kMaxShownReasonBytes = 200;

class DiscardReport {
 public:
  // A payload discarded whole for `reason` (the reader's words; controls
  // are escaped here) at `now`: the line due, if any
  // ("Payloads discarded whole, waiting for the next one: <reason>").
  std::optional<std::string> discarded(const std::string& reason, std::chrono::steady_clock::time_point now);
  // A payload taken at `now`: "Payload taken again: the importer takes the
  // payloads again" when discarding was said last and the window allows.
  std::optional<std::string> taken(std::chrono::steady_clock::time_point now);

 private:
  bool room(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;  // guards the fields below: the importer tasks share one report
  bool discarding_ = false;
  std::string reason_;       // what discards now
  bool said_discarding_ = false;
  std::string said_reason_;  // what was said last
  std::deque<std::chrono::steady_clock::time_point> written_;
};

}  // namespace Intakor
