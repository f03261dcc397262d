#pragma once
// When the engine's cycles take the feed messages that waited, one a cycle.
//
// A cycle that comes two feed periods late or more (the engine itself was
// stopped, or its board busy for a moment) finds the feed messages of the
// periods it missed waiting. Taking the latest alone would make each
// channel's series jump by as many readings in one cycle, a sudden
// departure that the fault detection rightly alerts on; so that cycle
// begins a catch-up: it and the next cycles take the messages one a cycle,
// oldest first, without a pause while more than one waits, as the cycles
// would have. The subscriber task was stopped too and may store the
// messages only after the late cycle began, a few at a time on a busy
// board, so the catch-up goes on through as many cycles that find at most
// one message waiting as periods were missed (kCatchUpLooks at least).
// A board that is busy meanwhile may take the messages no faster than
// they come: the catch-up goes on, its cycles that many messages behind
// the feed, and a later late cycle adds to it.
//
// The lateness is the engine's own, so it is measured on its own steady
// clock. A catch-up begins, or goes on past a late cycle, only after cycles
// that kept up with the feed: one of the kKeptUpCycles before the late one
// paused for the rest of its period, or began within two periods of the
// cycle before it with at most one message come since that one took its
// reading (a busy board's cycle may outlast its period and still take every
// message). A board whose cycles are always slower than the feed cannot
// catch up, and would only fall further behind the feed by trying; its
// cycles take the latest readings, as before. So does a catch-up whose
// queue grows past its bound (what waited at its last late cycle, the
// messages of the periods missed twice more, and kCatchUpLooks): the board
// fell further behind; the catch-up ends there.

#include <chrono>
#include <cstddef>
#include <functional>

namespace Cognira {

// A catch-up's looks for messages stored late: at least this many cycles.
inline constexpr std::size_t kCatchUpLooks = 2;
// The most periods a late cycle counts, for the looks and the bound.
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
    std::size_t found = 0;     // messages found waiting, said when a catch-up
                               // begins or finds more than one again
    bool behind = false;       // late after cycles that did not keep up, the first
                               // time since one did: no catch-up
    std::size_t fell_behind = 0;  // the catch-up ends: this many messages wait,
                                  // past its bound; the latest is taken
  };
  // A cycle begins at `start`; `waiting` tells the most feed messages that
  // wait in a channel now.
  Start begin(std::chrono::steady_clock::time_point start, const std::function<std::size_t()>& waiting);

  // Whether the cycle begun last may pause for the rest of its period: no
  // more messages wait for a catch-up.
  bool may_pause() const { return !hurry_; }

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
  std::size_t left_ = 0;        // messages the cycle begun last left waiting
  bool said_behind_ = false;    // a late cycle was behind since a cycle last kept up
  bool catching_up_ = false;    // a catch-up is under way
  bool drained_ = true;         // its last cycle found at most one message waiting
  bool hurry_ = false;          // the cycle begun last left messages waiting
  std::size_t looks_left_ = 0;  // cycles finding at most one message before it ends
  std::size_t bound_ = 0;       // the most messages it may find waiting
};

}  // namespace Cognira
