#pragma once
// The channel intake: the latest reading of every configured channel from
// each of the two feeds (and the readings not yet taken by a cycle, for a
// late cycle's catch-up), kept in tables that the subscriber tasks write
// and the runs read, and the message counting of the start (the first
// InitialPeriodSecs feature messages are dropped).
//
// A feed message is read in one pass of parser events, never built into a
// tree: its nesting is bounded (Support::kMaxJsonDepth) and only the
// members named after a configured channel are kept, each as one number (or
// the mark that its latest value was not one). Neither the stack nor the
// memory of the engine grows with what a message holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Support_Core/Result.h"
#include "Throttle.h"

namespace Cognira {

// Feed messages a channel keeps for a late cycle of the engine (EngineRun:
// after a stall of the engine itself, it takes them one a cycle).
inline constexpr std::size_t kMaxWaitingReadings = 100;

// A feed payload beyond this is not a feature message; it is dropped.
inline constexpr std::size_t kMaxFeedPayloadBytes = 1024u * 1024u;

// The largest magnitude of a reading: 2^64 - 2^40, the largest 32-bit float
// whose square is still a 32-bit float. The engine's statistics square
// every reading (error variances, running deviations), so a larger value
// cannot be held in its 32-bit state: such a reading is refused like one
// that is not finite. No sensor comes near it.
inline constexpr double kMaxReading = 18446742974197923840.0;

// The latest value of one channel in a feed.
struct Reading {
  double value = 0;            // the latest accepted reading (kept under the marks)
  bool number = true;          // false: the latest value of the name was not a number
  std::uint64_t renewals = 0;  // readings accepted so far; 0: none yet
  // A number beyond kMaxReading came after the latest accepted reading:
  // the sensor sends, but nothing it sends can be taken. Cleared by the
  // next accepted reading only.
  bool refused = false;
};

// One concurrent table channel name -> latest reading, for one feed. Each
// store and each look-up is atomic.
class LatestValues {
 public:
  // `names`: the configured channel names, the only members kept. `feed`:
  // the feed's name in log lines.
  LatestValues(const std::vector<std::string>& names, std::string feed);

  // Reads one payload. An error, with nothing stored, when it is larger than
  // kMaxFeedPayloadBytes, not one well-formed JSON value, nested deeper than
  // Support::kMaxJsonDepth or not an object; the error is also logged
  // (throttled). For each member of a configured name (the later one of a
  // name wins): a number of magnitude up to kMaxReading is stored, a larger
  // one is refused with a throttled warning and sets the refused mark (the
  // value kept is not changed), any other value sets the not-a-number mark.
  Support::Status store_object(std::string_view payload);

  // Nothing when `name` is not configured or has never had a value.
  std::optional<Reading> load(const std::string& name) const;

  // How the engine's cycle takes a channel's reading. Each accepted number
  // also waits in its channel's queue (at most kMaxWaitingReadings, the
  // oldest dropped first) until a cycle takes it.
  enum class Take {
    Latest,  // the latest reading; the ones that waited are passed over
    Oldest,  // the oldest that waited, taken off the queue (the latest
             // reading when none waits)
  };
  // As load(), the value as `take` says; the marks and renewals are the
  // latest message's.
  std::optional<Reading> take(const std::string& name, Take take);

  // The most readings that wait in any channel's queue: the feed messages
  // that came since a cycle last took them.
  std::size_t waiting() const;

 private:
  struct Slot {
    Reading reading;
    bool seen = false;  // a value (number or not) has arrived
    std::deque<double> waiting;  // accepted numbers not yet taken by a cycle
    Throttle refused;
  };
  std::string feed_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
  mutable std::mutex mutex_;  // guards slots_ and refused_messages_
  std::vector<Slot> slots_;
  Throttle refused_messages_;
};

// The flags that the tasks of the engine share.
struct IntakeFlags {
  std::atomic<bool> haveData{false};
  std::atomic<bool> waitComplete{false};
  std::atomic<bool> enoughData{false};
};

// The feature feed's start rule, fed one payload at a time by its task.
class FeatureIntake {
 public:
  // A negative count is taken as 0.
  FeatureIntake(int initial_period, LatestValues& values, IntakeFlags& flags);
  // One received payload (nothing for a failed receive, which still counts
  // during the initial period).
  void on_payload(const std::optional<std::string>& payload);

 private:
  int initial_period_;
  int counter_ = 0;
  LatestValues& values_;
  IntakeFlags& flags_;
};

}  // namespace Cognira
