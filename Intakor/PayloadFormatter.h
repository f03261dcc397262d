#pragma once
// The payload formatters: they turn each accepted payload shape into the
// canonical table sensor key -> readings.
//
//   shape                                   formatter
//   keyed by the decimal SensID text        DefaultFormatter (unchanged)
//   keyed by a channel's SensName           SensorNameFormatter
//   records naming their sensor in Id       KepwareFormatter
//
// SelectFormatter picks one from the parsed payload; Process never parses
// again.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Records.h"
#include "Support_Core/Result.h"

namespace Intakor {

// What the formatters need to know about one configured channel.
struct ChannelSensor {
  std::int64_t SensID = 0;
  std::string SensName;
};

// Sensor name -> the decimal SensID texts of every channel with that name,
// in configuration order.
class ChannelIndex {
 public:
  ChannelIndex() = default;
  explicit ChannelIndex(const std::vector<ChannelSensor>& channels);

  // Every id configured under `name`; null when no channel has the name.
  const std::vector<std::string>* ids_for(const std::string& name) const;
  bool has_name(const std::string& name) const { return ids_for(name) != nullptr; }

 private:
  std::unordered_map<std::string, std::vector<std::string>> by_name_;
};

class PayloadFormatter {
 public:
  virtual ~PayloadFormatter() = default;
  // The log line's lead-in, e.g. "[Formatter 1] Processing payload - ".
  virtual std::string_view label() const = 0;
  // The canonical table, or why the payload cannot be read as one.
  virtual Support::Result<SensorTable> Process(const Payload& payload,
                                              const ChannelIndex& channels) const = 0;
};

// Records naming their sensor: each record goes under the SensID text of the
// first channel (configuration order) whose SensName equals its Id; records
// whose Id names no channel, and records without an Id, are dropped (the
// rest of the payload is kept).
class KepwareFormatter final : public PayloadFormatter {
 public:
  std::string_view label() const override { return "[Formatter 1] Processing payload - "; }
  Support::Result<SensorTable> Process(const Payload& payload,
                                      const ChannelIndex& channels) const override;
};

// Lists keyed by sensor name: every channel with that SensName gets the whole
// list under its SensID text; keys naming no channel are dropped.
class SensorNameFormatter final : public PayloadFormatter {
 public:
  std::string_view label() const override { return "[Formatter 2] Processing payload - "; }
  Support::Result<SensorTable> Process(const Payload& payload,
                                      const ChannelIndex& channels) const override;
};

// Lists already keyed by sensor id: passed on unchanged.
class DefaultFormatter final : public PayloadFormatter {
 public:
  std::string_view label() const override { return "[Default Formatter] Processing payload - "; }
  Support::Result<SensorTable> Process(const Payload& payload,
                                      const ChannelIndex& channels) const override;
};

// First match wins: named records with at least one non-empty Id equal to a
// configured SensName -> Kepware; plain record lists with at least one key
// equal to a SensName -> SensorName; otherwise Default. The formatters hold
// no state; the reference stays valid for the life of the process.
const PayloadFormatter& SelectFormatter(const Payload& payload, const ChannelIndex& channels);

}  // namespace Intakor
