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

namespace {

// Goes through the groups as the async message takes them. `sink` weighs
// each of a group's six value records (weigh_value(), which may write it
// aside: the group may still be refused) and is handed the group's alert
// (alert()) and then its values (values()) once the group is taken.
template <class Sink>
void walk_async_groups(const Analyra& groups, const Configuration::ConfigStruct& config,
                       const std::string& device_id, HealthScoreQueue& window, HealthAlerting& alerts,
                       const Support::Clock& clock, Notes& notes, std::size_t max_bytes, Sink& sink) {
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
    auto widest_size = encoded_size(widest);
    bool encodable = widest_size.ok();
    std::size_t bytes = (widest_size ? widest_size.value() : 0) + 1;
    sink.begin_group();
    for (const asyncMsg& v : values) {
      auto size = sink.weigh_value(v);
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
      sink.alert(std::move(alert));
    }
    sink.values(values);
  }
}

struct AsyncRecordSink {
  std::vector<asyncMsg>& records;
  void begin_group() {}
  Support::Result<std::size_t> weigh_value(const asyncMsg& r) { return encoded_size(r); }
  void alert(asyncMsg&& r) { records.push_back(std::move(r)); }
  void values(std::vector<asyncMsg>& v) {
    for (auto& r : v) records.push_back(std::move(r));
  }
};

// Writes each value record aside once as it is weighed, then the group's
// records into the message text. Where each record ends, and whether it
// could be written, is kept, so that the limit and the refusal of the two
// steps can be applied at the end as they would have come.
struct AsyncTextSink {
  std::string& text;
  std::string aside;                      // ",<record>" for each value of the group
  std::vector<std::size_t> aside_ends;
  std::vector<Support::Status> aside_status;
  std::vector<std::size_t> ends;          // where each record of the text ends
  std::vector<Support::Status> status;

  void begin_group() {
    aside.clear();
    aside_ends.clear();
    aside_status.clear();
  }
  Support::Result<std::size_t> weigh_value(const asyncMsg& r) {
    aside += ',';
    const std::size_t start = aside.size();
    auto written = append_encoded(aside, r);
    aside_ends.push_back(aside.size());
    aside_status.push_back(written);
    if (!written) return written.error();
    return aside.size() - start;
  }
  void alert(asyncMsg&& r) {
    if (!ends.empty()) text += ',';
    status.push_back(append_encoded(text, r));
    ends.push_back(text.size());
  }
  void values(std::vector<asyncMsg>&) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < aside_ends.size(); ++i) {
      // Each value's text starts after its comma, which a first record of
      // the message goes without.
      const std::size_t begin = ends.empty() ? from + 1 : from;
      text.append(aside, begin, aside_ends[i] - begin);
      status.push_back(aside_status[i]);
      ends.push_back(text.size());
      from = aside_ends[i];
    }
  }
};

}  // namespace

MQTTMsg<asyncMsg> create_apm_async_message(const Analyra& groups,
                                           const Configuration::ConfigStruct& config,
                                           const std::string& device_id,
                                           HealthScoreQueue& window, HealthAlerting& alerts,
                                           const Support::Clock& clock, Notes& notes,
                                           std::size_t max_bytes) {
  MQTTMsg<asyncMsg> msg{device_id, ASYNC_CHANNEL_DEFINITION_ID, {}};
  AsyncRecordSink sink{msg.records};
  walk_async_groups(groups, config, device_id, window, alerts, clock, notes, max_bytes, sink);
  return msg;
}

Support::Result<Encoded> encode_apm_async_message(const Analyra& groups,
                                                  const Configuration::ConfigStruct& config,
                                                  const std::string& device_id,
                                                  HealthScoreQueue& window, HealthAlerting& alerts,
                                                  const Support::Clock& clock, Notes& notes,
                                                  std::size_t max_bytes) {
  Encoded out;
  std::string& text = out.text;
  append_envelope_head(text, device_id, ASYNC_CHANNEL_DEFINITION_ID);
  const std::size_t list_start = text.size() + 1;
  text += '[';
  AsyncTextSink sink{text, {}, {}, {}, {}, {}};
  walk_async_groups(groups, config, device_id, window, alerts, clock, notes, max_bytes, sink);
  out.total = sink.ends.size();
  if (out.total == 0) {
    text.resize(list_start - 1);
    text += "null}";
    return out;
  }
  // As the two steps encode: the first record that cannot be written fails
  // the message, the first that takes it past the limit ends it.
  for (std::size_t i = 0; i < out.total; ++i) {
    if (!sink.status[i]) return sink.status[i].error();
    if (sink.ends[i] + 2 > max_bytes) {
      text.resize(i == 0 ? list_start : sink.ends[i - 1]);
      break;
    }
    ++out.kept;
  }
  if (out.kept == 0) {
    text.clear();
    return out;
  }
  text.resize(sink.ends[out.kept - 1]);
  text += "]}";
  return out;
}

}  // namespace Dispatra
