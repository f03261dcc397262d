/*
 * Decides how a parsed payload becomes a table of readings by sensor id, and builds that table.
 * SelectFormatter looks at the payload's shape and at whether a name in it is configured; the
 * chosen Process then resolves names through ChannelIndex. Both name-based formatters hand a
 * payload of another shape to DefaultFormatter, which passes the table on or returns the payload's
 * own error.
 */
#include "PayloadFormatter.h"

namespace Intakor {

ChannelIndex::ChannelIndex(const std::vector<ChannelSensor>& channels) {
  for (const auto& c : channels) by_name_[c.SensName].push_back(std::to_string(c.SensID));
}

const std::vector<std::string>* ChannelIndex::ids_for(const std::string& name) const {
  auto it = by_name_.find(name);
  // The pointer reaches into the map, so it must not outlive this index.
  return it == by_name_.end() ? nullptr : &it->second;
}

Support::Result<SensorTable> KepwareFormatter::Process(const Payload& payload,
                                                      const ChannelIndex& channels) const {
  if (!payload.is_alt_records_list()) return DefaultFormatter().Process(payload, channels);
  SensorTable out;
  for (const auto& [member, records] : payload.members()) {
    for (const auto& r : records) {
      // A record that does not name its sensor cannot be placed; only it is
      // dropped, so one incomplete record does not cost the whole payload.
      if (r.Id.empty()) continue;
      const auto* ids = channels.ids_for(r.Id);
      if (!ids) continue;
      // Appending merges records of different members that name the same sensor. If a name has the
      // ids 7 and 9, in that order, 7 alone gets the reading.
      out[ids->front()].push_back({r.T, r.V});
    }
  }
  return out;
}

Support::Result<SensorTable> SensorNameFormatter::Process(const Payload& payload,
                                                         const ChannelIndex& channels) const {
  if (!payload.is_records_list()) return DefaultFormatter().Process(payload, channels);
  SensorTable out;
  for (const auto& [member, records] : payload.members()) {
    const auto* ids = channels.ids_for(member);
    if (!ids) continue;
    RecordsList list;
    list.reserve(records.size());
    for (const auto& r : records) list.push_back({r.T, r.V});
    // Assignment replaces: an id configured under two names that both occur keeps the later
    // member's list.
    for (const auto& id : *ids) out[id] = list;
  }
  return out;
}

Support::Result<SensorTable> DefaultFormatter::Process(const Payload& payload,
                                                      const ChannelIndex&) const {
  if (!payload.is_records_list()) return Support::Error::failure(payload.error());
  return payload.records_table();
}

const PayloadFormatter& SelectFormatter(const Payload& payload, const ChannelIndex& channels) {
  static const KepwareFormatter kepware;
  static const SensorNameFormatter by_name;
  static const DefaultFormatter by_default;
  if (payload.is_alt_records_list()) {
    for (const auto& [member, records] : payload.members()) {
      for (const auto& r : records) {
        // One match is enough; Process drops the records that match nothing.
        if (!r.Id.empty() && channels.has_name(r.Id)) return kepware;
      }
    }
  }
  if (payload.is_records_list()) {
    for (const auto& [member, records] : payload.members()) {
      if (channels.has_name(member)) return by_name;
    }
  }
  return by_default;
}

}  // namespace Intakor
