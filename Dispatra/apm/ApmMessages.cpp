#include "ApmMessages.h"

#include <cmath>
#include <cstdio>

#include "FaultDetection.h"
#include "Logging_Core/OutsideText.h"

namespace Dispatra {

MQTTMsg<quorVexMsg> create_apm_sync_message(const Cognira& bands,
                                            const Configuration::ConfigStruct& config,
                                            const std::string& device_id,
                                            const Support::Clock& clock, Notes& notes,
                                            std::size_t max_bytes) {
  const ChannelIndex index(config);
  BandEntries entries;
  index.resolve(bands, entries);
  return create_apm_sync_message(bands, entries, config, device_id, clock, notes, max_bytes);
}

namespace {

// Goes through the bands as the sync message takes them: one record for
// each channel that has an entry, until the envelope would pass
// `max_bytes`. `sink` gives the record to fill (record()), weighs it
// (weigh(): its bytes, or an error when a number has no JSON form, which
// then weighs nothing), and keeps it (take()) or lets it go (drop()).
template <class Sink>
std::size_t walk_sync_records(const Cognira& bands, const BandEntries& entries,
                              const Configuration::ConfigStruct& config, const std::string& device_id,
                              const Support::Clock& clock, Notes& notes, std::size_t max_bytes, Sink& sink) {
  BoundedWarnings unknown(notes, "Channel names not found in configuration file");
  std::size_t used = envelope_bytes(device_id, SYNC_CHANNEL_DEFINITION_ID);
  std::size_t kept = 0;
  std::size_t cut = 0;
  std::size_t at = 0;
  for (const auto& [gid, channels] : bands) {
    for (const auto& [name, band] : channels) {
      const IndexedChannel* found = at < entries.size() ? entries[at] : nullptr;
      ++at;
      if (found == nullptr) {
        unknown.add(kUnknownChannel + Logger::outside_text(name));
        continue;
      }
      const Configuration::Channel* entry = found->entry;
      // Past the limit the records are only counted, never built.
      if (cut > 0) {
        ++cut;
        continue;
      }
      quorVexMsg& r = sink.record();
      r.device_id = device_id;
      r.edge_datetime = getEdgeDateTime(clock.now());
      r.use_case_id = kUseCaseApm;
      char sensor_id[16];
      std::snprintf(sensor_id, sizeof sensor_id, "c%d", static_cast<int>(entry->SensID));
      r.sensor_id = sensor_id;
      r.sensor_name = entry->SensName;
      r.latitude = config.General.Default_LAT;
      r.longitude = config.General.Default_LON;
      r.upper_bound = static_cast<double>(band.U);
      r.normalized_value = static_cast<double>(band.R);
      r.lower_bound = static_cast<double>(band.L);
      r.location_name = config.General.Location_Name;
      r.device_os = "linux";
      r.group_id = entry->Group;
      r.group_name = found->group_name;
      r.rank = entry->GroupRank;
      auto size = sink.weigh(r);
      const std::size_t bytes = (size ? size.value() : 0) + 1;
      if (used + bytes > max_bytes) {
        sink.drop();
        cut = 1;
        continue;
      }
      used += bytes;
      ++kept;
      sink.take();
    }
  }
  if (cut > 0) {
    notes.warning(std::string("The ") + kSyncChannel + " message is cut to its first " +
                  std::to_string(kept) + " band records of " + std::to_string(kept + cut) +
                  ": the limit is " + std::to_string(max_bytes) + " bytes");
  }
  return kept;
}

// Keeps the records themselves.
struct RecordSink {
  std::vector<quorVexMsg>& records;
  quorVexMsg current;
  quorVexMsg& record() {
    current = quorVexMsg{};
    return current;
  }
  Support::Result<std::size_t> weigh(const quorVexMsg& r) { return encoded_size(r); }
  void take() { records.push_back(std::move(current)); }
  void drop() {}
};

// Writes each record straight into the envelope's text: its weighing is its
// writing. One record object serves them all, its texts' room kept.
struct TextSink {
  std::string& text;
  quorVexMsg& current;
  std::size_t kept = 0;
  std::size_t before = 0;
  bool failed = false;
  quorVexMsg& record() { return current; }
  Support::Result<std::size_t> weigh(const quorVexMsg& r) {
    before = text.size();
    if (kept > 0) text += ',';
    const std::size_t start = text.size();
    if (auto written = append_encoded(text, r); !written) {
      failed = true;
      return written.error();
    }
    return text.size() - start;
  }
  void take() { ++kept; }
  void drop() { text.resize(before); }
};

}  // namespace

MQTTMsg<quorVexMsg> create_apm_sync_message(const Cognira& bands, const BandEntries& entries,
                                            const Configuration::ConfigStruct& config,
                                            const std::string& device_id,
                                            const Support::Clock& clock, Notes& notes,
                                            std::size_t max_bytes) {
  MQTTMsg<quorVexMsg> msg{device_id, SYNC_CHANNEL_DEFINITION_ID, {}};
  RecordSink sink{msg.records, {}};
  (void)walk_sync_records(bands, entries, config, device_id, clock, notes, max_bytes, sink);
  return msg;
}

Support::Result<Encoded> encode_apm_sync_message(const Cognira& bands, const BandEntries& entries,
                                                 const Configuration::ConfigStruct& config,
                                                 const std::string& device_id,
                                                 const Support::Clock& clock, Notes& notes,
                                                 std::size_t max_bytes) {
  thread_local quorVexMsg record;
  Encoded out;
  Notes walked;
  TextSink sink{out.text, record};
  append_envelope_head(out.text, device_id, SYNC_CHANNEL_DEFINITION_ID);
  out.text += '[';
  const std::size_t kept = walk_sync_records(bands, entries, config, device_id, clock, walked, max_bytes, sink);
  // The walk's weighing never lets the text pass the limit, so the two
  // steps would cut nothing more. A number without a JSON form is the two
  // steps' own refusal: they run, and say it as they do.
  if (sink.failed || out.text.size() + 2 > max_bytes) {
    return encode_within(create_apm_sync_message(bands, entries, config, device_id, clock, notes, max_bytes),
                         max_bytes);
  }
  for (auto& line : walked.lines) notes.lines.push_back(std::move(line));
  out.kept = out.total = kept;
  if (kept == 0) {
    out.text.resize(out.text.size() - 1);
    out.text += "null}";
  } else {
    out.text += "]}";
  }
  return out;
}

Support::Result<const Configuration::HealthGroup*> getGroupConfigByGroupId(
    const Configuration::ConfigStruct& config, int group_id) {
  for (const auto& g : config.Health_groups) {
    if (g.GroupID == group_id) return &g;
  }
  return Support::Error::not_found("Unable to find the Group Id " + std::to_string(group_id));
}

double round_to_hundredths(double value) { return std::round(value * 100) / 100; }

MQTTMsg<asyncMsg> create_apm_async_message(const Analyra& groups,
                                           const Configuration::ConfigStruct& config,
                                           const std::string& device_id,
                                           HealthScoreQueue& window, HealthAlerting& alerts,
                                           const Support::Clock& clock, Notes& notes,
                                           std::size_t max_bytes) {
  MQTTMsg<asyncMsg> msg{device_id, ASYNC_CHANNEL_DEFINITION_ID, {}};
  std::size_t used = envelope_bytes(device_id, ASYNC_CHANNEL_DEFINITION_ID);
  for (const GroupData& g : groups) {
    auto entry = getGroupConfigByGroupId(config, g.GroupId);
    if (!entry) {
      notes.info("Group doesn't exists in config. Err: " + entry.error().text);
      continue;
    }
    const Configuration::HealthGroup& group = *entry.value();

    auto record = [&](const char* type) {
      asyncMsg r;
      r.device_id = device_id;
      r.edge_datetime = getEdgeDateTime(clock.now());
      r.use_case_id = kUseCaseApm;
      r.message_type = type;
      r.group_id = g.GroupId;
      r.group_name = group.GroupName;
      r.rank = 0;
      return r;
    };
    std::vector<asyncMsg> values;
    values.push_back(record("HealthScore"));
    values.back().number_value = g.HealthScore * 100;
    values.push_back(record("DTM"));
    values.back().number_value = g.DTM;
    values.push_back(record("RL"));
    values.back().number_value = g.RL;
    values.push_back(record("Duty"));
    values.back().number_value = g.DutyRate;
    values.push_back(record("DeviceName"));
    values.back().text_value = config.Outlane.DeviceName;
    values.push_back(record("InactiveStatus"));
    values.back().number_value = group.DTNM;

    // The most an alert of this group can take: its texts come from the
    // group record (class name, JSON table), the rest is short and fixed.
    asyncMsg widest = record("QVXAlert");
    const std::string& cls = g.RootCause.Classification;
    widest.sensor_name = cls.empty() ? "Unknown" : cls;
    widest.current_value = widest.upper_value = widest.lower_value = -1.7976931348623157e308;
    widest.number_value = -1.7976931348623157e308;
    widest.text_value = "The Device is experiencing " + widest.sensor_name +
                        " Error Confidence (-100.00%)" + std::string(64, 'x');
    widest.type.assign(max_alert_id_size(std::to_string(g.GroupId) + "_HS", "Healthscore"), 'x');
    widest.severity = "critical";
    widest.text_json = g.RootCause.JsonText;
    std::size_t bytes = 0;
    bool encodable = true;
    for (const asyncMsg* r : {&widest, &values[0], &values[1], &values[2], &values[3], &values[4],
                              &values[5]}) {
      auto size = encoded_size(*r);
      encodable = encodable && size.ok();
      bytes += (size ? size.value() : 0) + 1;
    }
    if (encodable && used + bytes > max_bytes) {
      notes.warning("The records of group " + std::to_string(g.GroupId) +
                    " are left out: with them the message could pass " +
                    std::to_string(max_bytes) + " bytes");
      continue;
    }
    used += bytes;
    window.EnHealthScoreQueue(g.GroupId, g.HealthScore * 100);

    auto decision = alerts.generateQVXAlert(g, notes);
    if (!decision) {
      notes.warning("Alert not triggered: " + decision.error().text);
    } else {
      const AlertDecision& d = decision.value();
      asyncMsg alert = record("QVXAlert");
      alert.sensor_name = d.root_cause;
      const double shown = d.severity == "info" ? 100 : g.HealthScore;
      alert.current_value = alert.upper_value = alert.lower_value = shown;
      alert.number_value = round_to_hundredths(d.value);
      alert.text_value = d.text;
      alert.type = d.id;
      alert.severity = d.severity;
      alert.text_json = g.RootCause.JsonText;
      msg.records.push_back(std::move(alert));
    }
    for (auto& v : values) msg.records.push_back(std::move(v));
  }
  return msg;
}

}  // namespace Dispatra
