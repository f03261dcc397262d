#pragma once
// The road every incoming payload takes, whichever importer received it:
// parse once, pick the formatter, turn it into the canonical table, keep the
// whitelisted keys, then queue it for averaging or (raw mode) publish it at
// once on Raw_Output.

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "PayloadFormatter.h"
#include "PreProcessorQueue.h"
#include "Logging_Core/Throttle.h"
#include "Records.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"
#include "DiscardedPayloads.h"
#include "UnknownSensors.h"

namespace Intakor {

// The largest payload taken from an importer. Readings arrive one period's
// worth at a time, and up to 100 parsed payloads wait in the queue, so a
// larger one is refused unread (a serial line is bounded far lower already,
// LineReader::kMaxLine).
inline constexpr std::size_t kMaxPayloadBytes = 1u << 20;

// Keys of the whitelist, for exact-text look-ups.
using Whitelist = std::unordered_set<std::string>;

// Removes every key that is not in `whitelist`.
void trim_payload(SensorTable& table, const Whitelist& whitelist);

// The formatter chosen for a payload and what it made of it, filtered.
struct FilterOutcome {
  const PayloadFormatter* formatter = nullptr;
  Support::Result<SensorTable> table = SensorTable{};
};
FilterOutcome format_and_filter(const Payload& payload, const ChannelIndex& channels,
                                const Whitelist& whitelist);

// The Raw_Output text: keys in byte order, each record as {"t":T,"v":V} in
// payload order, an empty list as null.
Support::Result<std::string> lowerCaseStruct(const SensorTable& table);

class PayloadRoad {
 public:
  // Publishes one text on a channel of the internal bus (used in raw mode).
  using RawPublisher = std::function<void(const std::string& channel, const std::string& text)>;

  // `clock` paces the warning about refused readings.
  PayloadRoad(ChannelIndex channels, const std::vector<std::string>& sensorIdList,
              bool rawMode, PreProcessorQueue& queue, RawPublisher rawPublisher,
              const Support::Clock& clock = Support::system_clock());

  // Logs "Received data - " and the payload, formats, filters, and queues
  // the result (waiting while the queue is full; an empty table is queued
  // too) or, in raw mode, publishes it. A payload that is not an object of
  // record lists is logged ("Input data in Invalid Format. Error: ") and
  // dropped; so is one beyond kMaxPayloadBytes, without being read or shown.
  // A sensor that no channel knows is named in a warning once
  // (UnknownSensorWarnings). A payload discarded whole, and the first taken
  // after such, is said as DiscardReport says. Readings refused for their value (Payload) are named in a warning,
  // at most one a minute (Logger::WarningThrottle). Returns early, dropping
  // the payload, when `stop` is requested while waiting for queue room.
  void data_validationa_n_insertation(std::string_view payload, std::stop_token stop = {});

 private:
  ChannelIndex channels_;
  Whitelist whitelist_;
  bool rawMode_;
  PreProcessorQueue& queue_;
  RawPublisher rawPublisher_;
  const Support::Clock& clock_;
  Logger::WarningThrottle refusedReadings_;  // the importer tasks share it
  UnknownSensorWarnings unknownSensors_;     // likewise
  DiscardReport discarded_;                  // likewise
};

}  // namespace Intakor
