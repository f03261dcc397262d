#pragma once
// Which channels the feature feed still renews. A channel whose reading the
// engine has not seen renewed for longer than AI_general.StalePeriods feed
// periods is stale: its frozen value is no reading, so it gets no band and
// is no training sample until a new reading arrives.
//
// The renewals are noticed at the engine's cycles (the feed's own count of
// readings per channel), and the age is measured on the engine's clock from
// the cycle that noticed the last one: a slow cycle, a pause or a restart
// of the run neither hides a stopped feed nor makes a running one stale.
// Kept for the life of the process, like the scale histories.
//
// A channel never read is stale from the start (a renamed or missing
// sensor): left out like a stopped one, not taken as a reading of 0.
//
// A channel whose latest value the intake refused (Intake.h: a number
// beyond kMaxReading) is left out at once, like a stale one: its kept value
// is no longer what the sensor sends. It comes back with the next reading
// taken, as a stale channel does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Settings.h"

namespace Cognira {

// StalePeriods feed periods, in milliseconds (64 bits: both settings are
// 32-bit numbers).
std::chrono::milliseconds stale_limit(const Settings& settings);

class FeedFreshness {
 public:
  enum class Change { None, WentStale, Refused, CameBack };

  explicit FeedFreshness(std::chrono::milliseconds limit) : limit_(limit) {}

  // One cycle's look at channel `index`, whose feed has accepted `renewals`
  // readings so far. Says when the channel has just gone stale or come
  // back. A channel that has never had a reading (0) is stale from the
  // start: it has no reading to band or train on, and its group goes on
  // with the others. Its first reading makes it fresh without a change
  // reported (it never went stale).
  //
  // `refused`: the latest value of the channel was refused. The channel is
  // then left out, with Refused the first time (also when it was stale);
  // once the refusal has ended (a reading was taken) it is judged as
  // above, and CameBack says it is fresh again.
  Change observe(std::size_t index, std::uint64_t renewals, std::chrono::steady_clock::time_point now,
                 bool refused = false);

  // As of the last observe(). A refused channel is not stale.
  bool stale(std::size_t index) const { return index < slots_.size() && slots_[index].stale; }
  bool refused(std::size_t index) const { return index < slots_.size() && slots_[index].refused; }
  // Stale or refused: no band and no training sample.
  bool left_out(std::size_t index) const { return stale(index) || refused(index); }

 private:
  struct Slot {
    std::uint64_t seen = 0;
    std::chrono::steady_clock::time_point renewed_at{};
    bool stale = false;
    bool refused = false;
  };
  std::chrono::milliseconds limit_;
  std::vector<Slot> slots_;
};

}  // namespace Cognira
