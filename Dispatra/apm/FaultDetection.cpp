/*
 * Judges band messages group by group and builds the fault and all-clear records to publish. Each
 * message adds one row per judged group to that group's sliding window of cycles, and the fault
 * share over the window's newest rows decides whether an alert, an all-clear or nothing is due. A
 * remembered fault flag per group links the two, since an all-clear only follows an alert that was
 * put into a message. Records are sized before any flag or alert id changes, so a group that does
 * not fit leaves its alert state as it was.
 */
#include "FaultDetection.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The alert texts' percentages, two decimals.
std::string fault_percent_text(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Fault Detected! %.2f%% channels in fault", static_cast<double>(value));
  return buf;
}

std::string normal_percent_text(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f%% channels are normal", static_cast<double>(value));
  return buf;
}

// Visits the rows of the walk, newest first.
template <class Visit>
void walk(const CycleSystem& window, float cycles, Visit visit) {
  const int limit = walk_limit(window.MaxRows, cycles);
  if (cycles <= 0 || limit <= 0) return;
  int taken = 0;
  // CurrentCycle counts from 1, so the newest cycle sits at CurrentCycle - 1. The clamp to the
  // number of stored cycles keeps that index in range.
  const int current = std::min<int>(window.CurrentCycle, static_cast<int>(window.Cycles.size()));
  for (int c = current - 1; c >= 0; --c) {
    const auto& rows = window.Cycles[static_cast<std::size_t>(c)].Rows;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      visit(*it);
      if (++taken > limit) return;
    }
  }
}

}  // namespace

// Matches without regard to case. An empty or unknown word gets the least sensitive settings
// instead of an error.
FaultDetectionSettings sensitivity_for(const std::string& word) {
  const std::string w = lower(word);
  if (w == "more") return FaultDetectionMore;
  if (w == "moderate") return FaultDetectionModerate;
  return FaultDetectionLess;
}

int walk_limit(int max_rows, float cycles) {
  const float product = static_cast<float>(max_rows) * cycles;
  // Written as a negated comparison so that NaN also ends here with 0. Together with the upper
  // bound below, it keeps the final cast within int, since converting a float outside that range
  // is undefined. A window of 20 rows and 1.5 cycles gives 30.
  if (!(product > -1.0f)) return 0;
  if (product >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(product);
}

// For callers without a count of their own: the row is taken as having judged every channel
// counted for the window.
void AddRow(CycleSystem& window, int fault_count, std::vector<RowDetails> details) {
  AddRow(window, fault_count, std::move(details), window.TotalChannelsInEachRow);
}

void AddRow(CycleSystem& window, int fault_count, std::vector<RowDetails> details, int judged) {
  // The current cycle is full once it holds MaxRows rows. With a MaxRows of 0 or less this holds
  // at once, so each row opens a new cycle.
  const bool full = window.CurrentCycle > 0 &&
                    window.CurrentCycle <= static_cast<int>(window.Cycles.size()) &&
                    static_cast<int>(window.Cycles[static_cast<std::size_t>(window.CurrentCycle - 1)]
                                         .Rows.size()) >= window.MaxRows;
  if (window.CurrentCycle == 0 || full) {
    // The oldest cycle goes before the new one is added. With MaxCycles 3 and three full cycles,
    // the erase leaves two and CurrentCycle at 2, and the push brings both back to 3. A MaxCycles
    // of 0 or less turns this off and the window keeps growing.
    if (window.MaxCycles > 0 && static_cast<int>(window.Cycles.size()) >= window.MaxCycles) {
      window.Cycles.erase(window.Cycles.begin());
      --window.CurrentCycle;
    }
    window.Cycles.push_back({static_cast<int>(window.Cycles.size()) + 1, {}, window.MaxRows});
    ++window.CurrentCycle;
  }
  window.Cycles[static_cast<std::size_t>(window.CurrentCycle - 1)].Rows.push_back(
      {fault_count, std::move(details), judged});
}

// Divides the summed faults by the summed judged channels, so rows weigh by how many channels they
// judged. Rows of 1 fault in 2 and 1 in 8 give 2 / 10 = 20 %, not the mean of 50 % and 12.5 %. An
// empty window gives 0.
float getPercentageOfFaultInCycle(const CycleSystem& window, float cycles) {
  long long faults = 0;
  long long points = 0;
  walk(window, cycles, [&](const Row& r) {
    faults += r.TotalFaultChannels;
    points += r.JudgedChannels;
  });
  if (points <= 0) return 0;
  return static_cast<float>(faults) / static_cast<float>(points) * 100.0f;
}

// Rows come newest first, with the channels inside a row in message order. The table builder
// relies on this: when it stops at its size limit, the oldest instances are the ones left out.
std::vector<RowDetails> getAbnormalInstancesInCycle(const CycleSystem& window, float cycles) {
  std::vector<RowDetails> out;
  walk(window, cycles, [&](const Row& r) {
    out.insert(out.end(), r.RowDetails.begin(), r.RowDetails.end());
  });
  return out;
}

// Returns an empty string when the header or a row cannot be encoded. `cut`, when given, receives
// the number of rows left out for size.
std::string generateFaultJsonText(const std::vector<RowDetails>& rows, std::size_t max_bytes,
                                  std::size_t* cut) {
  if (cut != nullptr) *cut = 0;
  Support::JsonWriter w;
  w.begin_object().key("headers").begin_array();
  for (const char* h : {"Timestamp", "Channel Name", "Lower Bound", "Actual Value", "Upper Bound",
                        "Actual Value Deviation (%)"}) {
    w.string(h);
  }
  w.end_array().key("type").begin_array();
  for (const char* t : {"date", "string", "float", "float", "float"}) w.string(t);
  w.end_array()
      .key("formatting").begin_object().key("last_row_color").string("#ff5566").end_object()
      .key("data").begin_array().end_array().end_object();
  auto head = w.finish();
  if (!head) return std::string();
  // The table without rows ends in "[]}"; the rows go between the brackets,
  // each encoded alone so that the table can stop at the limit.
  std::string text = head.value().substr(0, head.value().size() - 2);
  std::size_t kept = 0;
  for (const RowDetails& r : rows) {
    Support::JsonWriter row;
    row.begin_array()
        .string(formatTimeToUTC(r.Timestamp))
        .string(r.ChannelName)
        .number_f32(r.LowerBound)
        .number_f32(r.CurrentValue)
        .number_f32(r.UpperBound)
        .number_f32(r.DeviationPercentage)
        .end_array();
    auto one = row.finish();
    if (!one) return std::string();
    const std::size_t comma = kept > 0 ? 1 : 0;
    // The 2 is for the closing brackets added at the end. The first row that does not fit ends the
    // table, even if a later one is shorter, so the kept rows are an unbroken run from the front.
    if (text.size() + comma + one.value().size() + 2 > max_bytes) {
      if (cut != nullptr) *cut = rows.size() - kept;
      break;
    }
    if (comma) text += ',';
    text += one.value();
    ++kept;
  }
  return text + "]}";
}

// Each range includes its lower threshold and excludes its upper one, so a share equal to Medium
// is "medium". Anything below Low, and NaN, falls through to "info".
std::string fault_severity(float p) {
  const SeverityStruct& s = SeverityThresholdChart;
  if (p >= s.Low && p < s.Medium) return "low";
  if (p >= s.Medium && p < s.High) return "medium";
  if (p >= s.High && p < s.Critical) return "high";
  if (p >= s.Critical) return "critical";
  return "info";
}

// Keeps bands without width out of the judgement, because the deviation is divided by the width.
bool judged_band(const ChannelAiOutput& band) { return band.U != band.L; }

// How far the reading lies outside its band, in percent of the band's width; 0 inside or on a
// bound. With L = 0 and U = 10, a reading of 12 gives 20 and one of -5 gives 50. Callers must rule
// out U == L first.
float band_deviation(float U, float R, float L) {
  float out = 0;
  if (R < L) {
    out = L - R;
  } else if (R > U) {
    out = R - U;
  }
  const float width = U - L;
  return out / width * 100.0f;
}

std::string group_name_of(const Configuration::ConfigStruct& config, std::int64_t group_id) {
  for (const auto& g : config.Health_groups) {
    if (g.GroupID == group_id) return g.GroupName;
  }
  return "";
}

// Text that is no number, or one beyond 32 bits, becomes group 0 instead of failing the record.
std::int64_t group_number(const std::string& text) {
  auto v = Support::parse_i64(text);
  if (!v || v.value() < std::numeric_limits<std::int32_t>::min() ||
      v.value() > std::numeric_limits<std::int32_t>::max())
    return 0;
  return v.value();
}

// Estimates the memory of all windows at their fullest, with every counted channel in fault in
// every row. A SplitCounter of 20 gives 60 rows per group, each made of one Row plus a RowDetails
// and the name's length per channel. In priority mode only listed channels count.
std::size_t fault_window_bytes(const Configuration::ConfigStruct& config, bool priority) {
  const auto& listed = config.Outlane.Alert_Detection.PriorityFaultDetection.Channels;
  const double rows = 3.0 * std::max(0, config.AI_general.SplitCounter);
  double total = 0;
  for (const auto& group : config.Health_groups) {
    double row = sizeof(Row);
    for (const auto& c : config.Channels) {
      if (c.Group != group.GroupID) continue;
      if (priority && std::find(listed.begin(), listed.end(), c.ChanName) == listed.end()) continue;
      row += static_cast<double>(sizeof(RowDetails) + c.ChanName.size());
    }
    total += rows * row;
  }
  // Counted in doubles: a product beyond size_t is simply "too much".
  if (total >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(total);
}

// The channel index keeps pointers and name views into `config`, so the configuration must outlive
// the detector with its channels unchanged.
FaultDetector::FaultDetector(const Configuration::ConfigStruct& config, Mode mode,
                             std::string device_id, Type& ids, const Support::Clock& clock)
    : config_(config),
      mode_(mode),
      device_id_(std::move(device_id)),
      ids_(ids),
      clock_(clock),
      channels_(config) {
  if (mode == Mode::Priority) {
    InitializePriorityFaultDetectionLogic();
  } else {
    InitializeNormalFaultDetectionLogic();
  }
}

void FaultDetector::InitializeNormalFaultDetectionLogic() { build_windows(false); }
void FaultDetector::InitializePriorityFaultDetectionLogic() { build_windows(true); }

bool FaultDetector::is_priority_channel(const std::string& name) const {
  const auto& list = config_.Outlane.Alert_Detection.PriorityFaultDetection.Channels;
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Starts all windows afresh. They are keyed by the group id as decimal text, which is what a
// message's group id must match exactly. A group without a counted channel gets no window, and its
// bands are skipped with a warning.
void FaultDetector::build_windows(bool priority) {
  // Both modes take their sensitivity from the normal-mode key.
  UserSelectedSensitivity =
      sensitivity_for(config_.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity);
  GroupCycleSystems.clear();
  for (const auto& group : config_.Health_groups) {
    int count = 0;
    for (const auto& c : config_.Channels) {
      if (c.Group == group.GroupID && (!priority || is_priority_channel(c.ChanName))) ++count;
    }
    if (count <= 0) continue;
    CycleSystem window;
    window.MaxCycles = NubmerOfNormalCycles;
    window.MaxRows = config_.AI_general.SplitCounter;
    window.TotalChannelsInEachRow = count;
    GroupCycleSystems[std::to_string(group.GroupID)] = window;
  }
}

// The pointer refers to the detector's own map and is valid until the windows are built again.
const CycleSystem* FaultDetector::window(const std::string& group_id) const {
  auto it = GroupCycleSystems.find(group_id);
  return it == GroupCycleSystems.end() ? nullptr : &it->second;
}

bool FaultDetector::in_fault(const std::string& group_id) const {
  auto it = DeviceInFault.find(group_id);
  return it != DeviceInFault.end() && it->second;
}

// Judges all configured channels whatever mode the detector was built in; the windows remain those
// the constructor set up.
Support::Result<MQTTMsg<asyncMsg>> FaultDetector::normalFaultDetectionLogic(const Cognira& bands,
                                                                            Notes& notes) {
  return step(bands, false, notes, kMaxPublishedBytes);
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::priorityFaultDetection(const Cognira& bands,
                                                                         Notes& notes) {
  return step(bands, true, notes, kMaxPublishedBytes);
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::detect(const Cognira& bands, Notes& notes,
                                                         std::size_t max_bytes) {
  return step(bands, mode_ == Mode::Priority, notes, max_bytes);
}

// Spares the lookup when the caller has already resolved the same message.
Support::Result<MQTTMsg<asyncMsg>> FaultDetector::detect(const Cognira& bands,
                                                         const BandEntries& entries, Notes& notes,
                                                         std::size_t max_bytes) {
  return step(bands, entries, mode_ == Mode::Priority, notes, max_bytes);
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::step(const Cognira& bands, bool priority,
                                                       Notes& notes, std::size_t max_bytes) {
  BandEntries entries;
  channels_.resolve(bands, entries);
  return step(bands, entries, priority, notes, max_bytes);
}

// `entries` is matched to the bands by position alone, so it must come from resolving exactly this
// `bands`. Entries of a message from which bands were later removed would pair readings with the
// wrong channels.
Support::Result<MQTTMsg<asyncMsg>> FaultDetector::step(const Cognira& bands,
                                                       const BandEntries& entries, bool priority,
                                                       Notes& notes, std::size_t max_bytes) {
  MQTTMsg<asyncMsg> msg{device_id_, ASYNC_CHANNEL_DEFINITION_ID, {}};
  const FaultDetectionSettings& s = UserSelectedSensitivity;
  BoundedWarnings unknown(notes, "Channel names not found in configuration file");
  BoundedWarnings skipped(notes, "Groups without a fault-detection window");
  // Counting starts with the envelope, so the limit holds for the whole message and not just its
  // records.
  std::size_t used = envelope_bytes(device_id_, ASYNC_CHANNEL_DEFINITION_ID);
  std::size_t at = 0;  // the entry of the group's first band
  for (const auto& [gid, channels] : bands) {
    // The position moves past the whole group before any skip, so a group without a window does
    // not shift the entries of the groups after it.
    const std::size_t first = at;
    at += channels.size();
    auto wit = GroupCycleSystems.find(gid);
    if (wit == GroupCycleSystems.end()) {
      skipped.add("No fault-detection window for group " + Logger::outside_text(gid) +
                  ": group skipped");
      continue;
    }
    CycleSystem& window = wit->second;
    int count = 0;
    int judged = 0;
    std::vector<RowDetails> details;
    std::size_t k = first;
    for (const auto& [name, band] : channels) {
      const IndexedChannel* found = k < entries.size() ? entries[k] : nullptr;
      ++k;
      // A configured name carries its priority; an unknown one is looked
      // for in the list itself (it is warned about only when listed).
      if (priority && !(found != nullptr ? found->priority : is_priority_channel(name))) continue;
      if (found == nullptr) {
        unknown.add(kUnknownChannel + Logger::outside_text(name));
        continue;
      }
      const Configuration::Channel* entry = found->entry;
      // A zero-width band counts neither as judged nor as in fault, so it does not dilute the
      // fault share.
      if (!judged_band(band)) continue;
      ++judged;
      const float dev = band_deviation(band.U, band.R, band.L);
      // The threshold itself counts as a fault. If WidthDifference were 20, a reading of 12 in a
      // band from 0 to 10 would be one, and 11.9 would not.
      if (dev >= s.WidthDifference) {
        ++count;
        details.push_back({clock_.now(), entry->ChanName, band.U, band.R, band.L, dev});
      }
    }
    // Nothing judged (only zero-width bands, or no channel of the group's
    // own): the row would say nothing, so it is not counted, and the group
    // gets no record for this message.
    if (judged == 0) continue;
    // Added before the share is computed, so this message already counts in its own decision. The
    // row stays in the window even if the records are left out below.
    AddRow(window, count, std::move(details), judged);

    const float p = getPercentageOfFaultInCycle(window, s.NumberOfCycles);
    const std::string severity = fault_severity(p);
    asyncMsg base;
    base.device_id = device_id_;
    base.use_case_id = kUseCaseApm;
    base.group_id = group_number(gid);
    base.group_name = group_name_of(config_, base.group_id);
    base.rank = 0;

    // The group's records are made first and its alert state changed only
    // once they are known to fit: an alert is never marked sent without
    // being sent.
    const bool alert_due = p >= s.ChannelPercentage;
    const float n = (1.0f - p / 100.0f) * 100.0f;
    // An all-clear needs at least 98 % normal and an earlier alert. At p = 1.5, n is 98.5 and a
    // group in fault is cleared; at p = 5, n is 95, so if that is also below the alert threshold
    // nothing is sent and the flag stays. The gap stops a group near the threshold from flipping
    // with each message.
    const bool normal_due = !alert_due && n >= 98.0f && in_fault(gid);
    std::vector<asyncMsg> records;
    if (alert_due) {
      asyncMsg alert = base;
      alert.edge_datetime = getEdgeDateTime(clock_.now());
      alert.message_type = "QVXAlert";
      alert.text_value = fault_percent_text(p);
      // Filler of the longest size the id can have, so the size check below covers whichever id
      // replaces it. The real id is requested only once the records fit.
      alert.type.assign(max_alert_id_size(gid, "FaultAlert"), 'x');
      alert.severity = severity;
      std::size_t cut = 0;
      alert.text_json = generateFaultJsonText(getAbnormalInstancesInCycle(window, s.NumberOfCycles),
                                              kMaxFaultTableBytes, &cut);
      if (cut > 0) {
        notes.warning("The fault table of group " + Logger::outside_text(gid) + " holds its newest rows only: " +
                      std::to_string(cut) + " left out to stay within " + std::to_string(kMaxFaultTableBytes) +
                      " bytes");
      }
      records.push_back(std::move(alert));
      asyncMsg device = base;
      device.edge_datetime = getEdgeDateTime(clock_.now());
      device.message_type = "DeviceName";
      device.text_value = config_.Outlane.DeviceName;
      records.push_back(std::move(device));
    }
    if (normal_due) {
      asyncMsg normal = base;
      normal.edge_datetime = getEdgeDateTime(clock_.now());
      normal.message_type = "QVXAlert";
      normal.text_value = normal_percent_text(n);
      normal.current_value = 100;
      normal.type = "info";
      normal.severity = severity;
      records.push_back(std::move(normal));
    }
    if (records.empty()) continue;
    std::size_t bytes = 0;
    for (const asyncMsg& r : records) {
      auto size = encoded_size(r);
      // The extra byte is for the comma between records.
      bytes += (size ? size.value() : 0) + 1;
    }
    // Leaves out this group alone; a later group with smaller records may still fit. As its flag
    // is unchanged, the alert is tried again with the next message if it is still due.
    if (used + bytes > max_bytes) {
      notes.warning("The fault records of group " + Logger::outside_text(gid) +
                    " are left out: the message would pass " + std::to_string(max_bytes) + " bytes");
      continue;
    }
    used += bytes;
    if (alert_due) {
      // The alert is the front record because it is pushed first and never shares the list with an
      // all-clear.
      records.front().type = ids_.GetLatestType(gid, "FaultAlert").first;
      DeviceInFault[gid] = true;
    }
    if (normal_due) {
      // Clearing the flag makes the all-clear a single message: the next one needs a new alert
      // first.
      DeviceInFault[gid] = false;
      ids_.MarkExpired(gid);
    }
    for (auto& r : records) msg.records.push_back(std::move(r));
  }
  // Also the outcome of a quiet message with nothing to report, so callers must not take this
  // failure to mean the bands were ignored: the windows have already been updated.
  if (msg.records.empty()) return Support::Error::failure(kFeedListEmpty);
  return msg;
}

}  // namespace Dispatra
