#pragma once
// When the engine's cycles take the feed messages that waited, one a cycle.
//
// A cycle that comes two feed periods late or more (the engine itself was
// stopped, or its board busy for a moment) finds the feed messages of the
// periods it missed waiting. Taking the latest alone would make each
// channel's series jump by as many readings in one cycle, a sudden
// departure that the fault detection rightly alerts on; so that cycle and
// the next ones take them one a cycle, oldest first, without a pause, as
// the cycles would have. The subscriber task was stopped too and may store
// the messages only after the late cycle began, a few at a time on a busy
// board, so the cycles of as many periods as were missed (kCatchUpLooks at
// least) look for them as well.
//
// The lateness is the engine's own, so it is measured on its own steady
// clock. A catch-up begins only after cycles that kept up with the feed:
// one of the kKeptUpCycles before the late one paused for the rest of its
// period, or took the latest readings, began within two periods of the
// cycle before it and found at most one feed message waiting (a busy
// board's cycle may outlast its period and still take every message). A board whose cycles are always
// slower than the feed cannot catch up, and would only fall further behind
// the feed by trying; its cycles take the latest readings, as before.

#include <chrono>
#include <cstddef>
#include <functional>

namespace Cognira {

// At least the late cycle and the next may begin a catch-up.
inline constexpr std::size_t kCatchUpLooks = 2;
// The most cycles after a late one that may still begin a catch-up.
inline constexpr std::size_t kMaxCatchUpLooks = 100;
// A catch-up needs a cycle that kept up among the last ones before it.
inline constexpr std::size_t kKeptUpCycles = 4;

class LateCycles {
 public:
  // `period`: the feed period; 0 turns the catch-up off.
  explicit LateCycles(std::chrono::milliseconds period) : period_(period) {}

  struct Start {
    bool take_oldest = false;  // take the oldest reading that waited
    std::size_t late = 0;      // whole periods missed before this cycle (0: on time)
    std::size_t found = 0;     // messages found waiting when a catch-up began
    bool behind = false;       // late after cycles that did not keep up, the first
                               // time since one did: no catch-up
  };
  // A cycle begins at `start`; `waiting` tells the most feed messages that
  // wait in a channel now.
  Start begin(std::chrono::steady_clock::time_point start, const std::function<std::size_t()>& waiting);

  // Whether the cycle begun last may pause for the rest of its period: no
  // catch-up cycle is due after it.
  bool may_pause() const { return catch_up_ == 0; }

  // The cycle ended; `paused`: it paused for the rest of its period.
  void end(bool paused);

  // A pause by the control key: what waits meanwhile is not caught up.
  void forget();

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point previous_{};
  bool have_previous_ = false;
  std::size_t since_kept_up_ = kKeptUpCycles;  // cycles ended since one kept up
  bool began_in_step_ = false;  // the cycle begun last kept up with the feed at its start
  bool said_behind_ = false;    // a late cycle was behind since a cycle last kept up
  std::size_t catch_up_ = 0;  // cycles left that take the oldest reading
  std::size_t looks_left_ = 0;  // cycles that may still begin a catch-up
};

}  // namespace Cognira
