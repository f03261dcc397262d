#pragma once
// A channel back from a stale stretch, as the output program sees it. The
// learning engine leaves a stale channel out of its band messages and holds
// its state; once its readings come back, its bands are as misplaced as at
// a start. So a configured channel that appears in a band message after one
// that did not carry it warms up again: for as many band messages as an
// engine run's warm-up, its bands are not judged by the fault detection and
// its group's health score raises no alert.
//
// The engine sends no band message while every channel is stale (the whole
// feed stopped), and band messages may be lost while channels are stale
// (the bus gone, the output program behind): while any channel is fresh
// the engine sends one a feed period. So a pause between two band messages
// longer than kBandGapPeriods feed periods counts as a stretch that carried
// no channel, and every channel of the message after it warms up. That
// also holds the alerts after a bus blip of a few seconds, in which the
// engine may have made channels stale unseen.
//
// Only configured channels are kept (the configuration bounds the state).
// The sync task takes the messages; the async task asks about the groups:
// safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "Readers.h"

namespace Dispatra {

// Feed periods without a band message after which the channels count as
// having been stale: more than one, so that a message that comes late
// (jitter, a slow cycle) is no pause.
inline constexpr int kBandGapPeriods = 2;

// kBandGapPeriods feed periods (AiFeedRate), and at least kBandGapPeriods
// times `pacing` (the output program takes a message at most once per
// `pacing`: messages waiting for it come that far apart); 0 for a feed
// period of 0 or less.
std::chrono::milliseconds band_gap_limit(const Configuration::AiGeneralSettings& ai,
                                         std::chrono::milliseconds pacing);

class ChannelReturns {
 public:
  // `messages`: the warm-up after a return, in band messages (below 0: 0).
  // `gap`: the pause of band messages beyond which a stale stretch may have
  // gone unseen (0 or less: no pause counts).
  ChannelReturns(const Configuration::ConfigStruct& config, int messages, std::chrono::milliseconds gap);

  // Takes the next band message, received at `now`: a configured channel it
  // carries that the message before did not (or that comes after a pause
  // beyond the gap) begins its warm-up with this message, one in warm-up
  // counts this message. The first message taken begins no warm-up (the
  // start's warm-up is counted by BandWarmUp). Returns the names of the
  // channels that came back with it, in message order.
  std::vector<std::string> take(const Cognira& bands, std::chrono::steady_clock::time_point now);

  // `bands` without the bands of the channels in warm-up.
  Cognira judged(const Cognira& bands) const;

  // Whether a channel of group `group_id` (its configured Group) is in
  // warm-up.
  bool group_warming(std::int32_t group_id) const;

  int length() const { return length_; }

 private:
  struct Slot {
    std::int32_t group = 0;
    bool present = false;  // carried by the last message taken
    int left = 0;          // warm-up messages still to come
  };

  const int length_;
  const std::chrono::milliseconds gap_;
  mutable std::mutex slots_lock;  // guards slots_, last_
  std::map<std::string, Slot> slots_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace Dispatra
