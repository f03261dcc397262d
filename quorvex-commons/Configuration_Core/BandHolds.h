#pragma once
// Which bands of the learning engine's band messages are misplaced, read
// from the messages alone, so that every program that takes them (the
// output program's fault detection, the analytics' health score) holds back
// the same bands, whatever pauses, stalls or late deliveries each of them
// meets. A misplaced band is published as it is but not judged: it counts
// neither as a fault nor as a healthy reading.
//
// Two things misplace bands, and the messages say both:
// - A new engine run. Its first message has bands of zero width only (its
//   error statistics start at zero); its windows then fill and its
//   statistics grow. Every channel's bands are warm-up for the run's
//   warm-up (warm_up_messages), and so are those of a channel first carried
//   later in the run (its statistics were held at zero meanwhile).
// - A return. The engine leaves a channel out only after StalePeriods
//   without a new reading and sends no message while every channel is
//   stale; meanwhile it kept the frozen value in its window, and its error
//   statistics took the frozen value's near-zero errors. A channel carried
//   again after a message that left it out, or every channel after a run of
//   messages in which none of them changed its value (the whole feed
//   stopped), has returned: until its window has refilled (SplitCounter + 1
//   new readings) and its narrowed bands have widened, its bands are held.
//   That is counted in the engine's messages, not on a clock.
// A message without any band (`{}`) says nothing and changes nothing; a
// message that comes late, or after a pause of the bus or of the program,
// changes no band and holds nothing.
//
// A hold is bounded. A run's warm-up is bounded by its length
// (warm_up_messages: at most an hour of feed periods). A channel whose
// returns' holds follow one another (fewer judged messages between them
// than one hold) is held at most max_held_in_a_row messages in all; then it
// is released, said by the caller once, and judged for as many messages
// whatever comes, before a hold can begin again.
//
// Only configured channels are kept (the configuration bounds the state).
// Not safe for concurrent use: one task takes the messages.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Configuration_Core/Configuration.h"

namespace Configuration {

// Band messages after the window's refill that a return stays held: the
// first bands after a return meet it narrowed, and the corrected prediction
// lags the window by one message more.
inline constexpr int kNarrowedBandMessages = 2;
// Returns' holds that may follow one another before the channel is
// released and judged again.
inline constexpr int kMaxHoldsInARow = 2;

struct BandHoldSettings {
  int warm_up = 0;      // a run's warm-up, in band messages (0: none)
  int return_hold = 0;  // a return's hold, in band messages (0: none)
  // Messages in a row in which no channel changes its value that make a
  // stopped feed (0: never).
  int frozen_messages = 0;
  // The first message taken begins a warm-up (the taker started with the
  // engine, or cannot tell how far its run is).
  bool held_from_start = false;
};

// From the configuration: warm_up_messages, SplitCounter + 1 +
// kNarrowedBandMessages, and half of StalePeriods (at least 2).
BandHoldSettings band_hold_settings(const ConfigStruct& config, bool held_from_start);

// The most messages a channel is held for returns that follow one another:
// kMaxHoldsInARow returns' holds.
int max_held_in_a_row(const BandHoldSettings& settings);

// One band of a message, as the taker decoded it.
struct BandEntry {
  std::string_view channel;
  float U = 0;
  float R = 0;
  float L = 0;
};

enum class BandHold : std::uint8_t { Judged, WarmUp, Return };

struct TakenBands {
  // Per entry of the message, in its order.
  std::vector<BandHold> holds;
  // The message began a new engine run (every band of zero width).
  bool run_started = false;
  // Configured channels that began a hold with this message, in message
  // order: back after a stale stretch, and first carried in this run.
  std::vector<std::string> returned;
  std::vector<std::string> first_seen;
  // Channels whose hold ended with this message because their holds had
  // lasted max_held_in_a_row messages: judged from the next one on.
  std::vector<std::string> released;

  bool judged(std::size_t entry) const { return holds.at(entry) == BandHold::Judged; }
};

class BandHolds {
 public:
  // `channels`: the configured channel names (a name given twice counts once).
  BandHolds(const BandHoldSettings& settings, const std::vector<std::string>& channels);

  // Takes the next band message. A channel named twice in it gets the
  // verdict of its first entry; a name not configured is always judged.
  TakenBands take(const std::vector<BandEntry>& message);

  const BandHoldSettings& settings() const { return s_; }

 private:
  struct Slot {
    bool present = false;      // carried by the last message with bands
    bool seen_in_run = false;  // carried since the run's start
    bool has_value = false;
    float value = 0;           // R of the last message that carried it
    int left = 0;              // held messages still to come
    BandHold kind = BandHold::Judged;
    int held_in_a_row = 0;    // held for returns since return_hold judged messages in a row
    int judged_in_a_row = 0;
    int exempt = 0;  // judged messages to come in which no hold begins
  };
  // Begins (or lengthens) a hold of `length` messages; false when none
  // begins (exempt, or held as long already).
  bool begin(Slot& slot, BandHold kind, int length) const;

  BandHoldSettings s_;
  int bound_;
  std::map<std::string, Slot, std::less<>> slots_;
  bool started_ = false;
  int unchanged_ = 0;  // messages in a row in which no carried channel changed
};

}  // namespace Configuration
