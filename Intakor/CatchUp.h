#pragma once
// The feed periods a late drain stands for. The pre-processing task drains
// once a period; when it could not (the program or the board was stopped,
// or the pipeline was full while the bus was down), the readings of the
// periods it missed wait in the queue and arrive together. Averaged into
// one message they would make the series jump by as many readings in one
// period, which the fault detection rightly takes for a sudden departure.
// So such a drain goes out as one message per period it stands for, as the
// drains would have been, and feature shaping passes them on at the
// engine's pace.
//
// The periods are the task's own, so they are counted on its own steady
// clock from the start of the previous drain. The importers run in the same
// process and may queue the waiting payloads only just after the late drain
// began, so the periods not yet spent still count at the next drain; then
// they lapse. A drain is never split into more messages than the fewest
// readings that any of its keys holds (each message keeps every key).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Intakor {

// At most this many messages owed at once: the pipeline queue's capacity.
inline constexpr std::size_t kMaxCatchUpPeriods = 100;
// The late drain and the next one may pay off the periods it missed.
inline constexpr int kCatchUpDrains = 2;

class CatchUp {
 public:
  // `period`: AiFeedRate; 0 turns the rule off (there is no period to miss).
  explicit CatchUp(std::chrono::milliseconds period) : period_(period) {}

  // At the start of a drain: the most messages it may go out as (1: an
  // on-time drain). A drain two whole periods or more after the previous
  // one's start is late and owes one message more for each whole period
  // since then (the part of a period left over counts as one: the
  // readings may span it), at most kMaxCatchUpPeriods in all. `late` gets
  // the periods this drain added (0 on time).
  std::size_t most_parts(std::chrono::steady_clock::time_point drain_start, std::size_t* late = nullptr);

  // The drain went out as `parts` messages (at least 1).
  void went_out(std::size_t parts);

 private:
  std::chrono::milliseconds period_;
  std::optional<std::chrono::steady_clock::time_point> previous_;
  std::size_t owed_ = 0;   // messages of missed periods not yet sent
  int drains_left_ = 0;    // drains that may still pay them off
};

}  // namespace Intakor
