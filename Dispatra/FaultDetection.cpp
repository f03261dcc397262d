/*
 * Turns per-channel bounds and readings into fault alerts per group. The constructor builds one
 * window for a group that has channels to count, and step() then takes a message's bands, measures
 * how far readings lie outside their bounds, and appends a row to the group's window. The fault
 * percentage over the newest rows decides whether an alert is sent, and DeviceInFault remembers
 * the open fault so that a later recovery can close it. Windows and fault flags carry over between
 * calls, so messages must be fed in the order they arrive.
 */
#include "FaultDetection.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonWriter.h"

namespace Dispatra {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    // Only ASCII letters change, so the result does not depend on the locale.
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
  // With nothing to visit the callers see no rows: the percentage is then 0 and the list of
  // instances empty.
  if (cycles <= 0 || limit <= 0) return;
  int taken = 0;
  const int current = std::min<int>(window.CurrentCycle, static_cast<int>(window.Cycles.size()));
  for (int c = current - 1; c >= 0; --c) {
    const auto& rows = window.Cycles[static_cast<std::size_t>(c)].Rows;
    // AddRow appends at the back, so reading backwards gives the newest row first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      visit(*it);
      if (++taken > limit) return;
    }
  }
}

}  // namespace

// Case is ignored, and a word that is neither "more" nor "moderate", the empty one included,
// selects FaultDetectionLess.
FaultDetectionSettings sensitivity_for(const std::string& word) {
  const std::string w = lower(word);
  if (w == "more") return FaultDetectionMore;
  if (w == "moderate") return FaultDetectionModerate;
  return FaultDetectionLess;
}

// Converts a number of cycles, possibly fractional, into rows: 50 rows per cycle and 2.5 cycles
// give 125. The fraction of a row is cut off.
int walk_limit(int max_rows, float cycles) {
  const float product = static_cast<float>(max_rows) * cycles;
  // Written as a negated comparison so that NaN also ends here. Converting NaN or an out-of-range
  // float to int is undefined, which is why both ends are tested before the cast.
  if (!(product > -1.0f)) return 0;
  if (product >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(product);
}

void AddRow(CycleSystem& window, int fault_count, std::vector<RowDetails> details) {
  // CurrentCycle is one-based, with 0 meaning that no cycle is open yet, hence the range test
  // before indexing with CurrentCycle - 1.
  const bool full = window.CurrentCycle > 0 &&
                    window.CurrentCycle <= static_cast<int>(window.Cycles.size()) &&
                    static_cast<int>(window.Cycles[static_cast<std::size_t>(window.CurrentCycle - 1)]
                                         .Rows.size()) >= window.MaxRows;
  if (window.CurrentCycle == 0 || full) {
    // Dropping the oldest cycle shifts the others down, so CurrentCycle must go down with them.
    // With MaxCycles 3 and three full cycles, it goes from 3 to 2, and the push below brings it
    // back to 3, the new last cycle. A MaxCycles of 0 or less drops nothing.
    if (window.MaxCycles > 0 && static_cast<int>(window.Cycles.size()) >= window.MaxCycles) {
      window.Cycles.erase(window.Cycles.begin());
      --window.CurrentCycle;
    }
    window.Cycles.push_back({static_cast<int>(window.Cycles.size()) + 1, {}, window.MaxRows});
    ++window.CurrentCycle;
  }
  window.Cycles[static_cast<std::size_t>(window.CurrentCycle - 1)].Rows.push_back(
      {fault_count, std::move(details)});
}

// Divides the faults in the visited rows by the channel places in them: two rows of four channels
// with 1 and 3 faults give 4 / 8, or 50. The divisor uses the configured channel count, so a
// channel absent from a message weighs as one without a fault.
float getPercentageOfFaultInCycle(const CycleSystem& window, float cycles) {
  long long faults = 0;
  long long rows = 0;
  walk(window, cycles, [&](const Row& r) {
    faults += r.TotalFaultChannels;
    ++rows;
  });
  if (rows == 0) return 0;
  const float points = static_cast<float>(rows * window.TotalChannelsInEachRow);
  return static_cast<float>(faults) / points * 100.0f;
}

// Uses the same walk as the percentage, so for equal arguments the details come from exactly the
// rows that were counted.
std::vector<RowDetails> getAbnormalInstancesInCycle(const CycleSystem& window, float cycles) {
  std::vector<RowDetails> out;
  walk(window, cycles, [&](const Row& r) {
    out.insert(out.end(), r.RowDetails.begin(), r.RowDetails.end());
  });
  return out;
}

std::string generateFaultJsonText(const std::vector<RowDetails>& rows) {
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
      .key("data").begin_array();
  for (const RowDetails& r : rows) {
    // The cells must stay in the order of the headers above, since a row carries no names of its
    // own.
    w.begin_array()
        .string(formatTimeToUTC(r.Timestamp))
        .string(r.ChannelName)
        .number_f32(r.LowerBound)
        .number_f32(r.CurrentValue)
        .number_f32(r.UpperBound)
        .number_f32(r.DeviationPercentage)
        .end_array();
  }
  w.end_array().end_object();
  auto text = w.finish();
  // If the writer cannot finish, the caller gets an empty string and the alert is still sent.
  return text ? text.value() : std::string();
}

// A value on a threshold takes the higher level. Anything below Low is "info".
std::string fault_severity(float p) {
  const SeverityStruct& s = SeverityThresholdChart;
  if (p >= s.Low && p < s.Medium) return "low";
  if (p >= s.Medium && p < s.High) return "medium";
  if (p >= s.High && p < s.Critical) return "high";
  if (p >= s.Critical) return "critical";
  return "info";
}

// Distance outside the band as a percentage of the band's width, 0 inside it or on its edge. With
// L 0 and U 10, a reading of 12 gives 20 and one of -5 gives 50.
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

// The result points into `config`, so it holds only while the channel list is left unchanged.
const Configuration::Channel* find_channel(const Configuration::ConfigStruct& config,
                                           const std::string& name) {
  for (const auto& c : config.Channels) {
    if (c.ChanName == name) return &c;
  }
  return nullptr;
}

std::string group_name_of(const Configuration::ConfigStruct& config, std::int64_t group_id) {
  for (const auto& g : config.Health_groups) {
    if (g.GroupID == group_id) return g.GroupName;
  }
  return "";
}

// The whole text must be a 32-bit decimal number, otherwise the result is 0: "+7" gives 7, "12a"
// gives 0. The plus sign is skipped by hand because from_chars does not accept one.
std::int64_t group_number(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return 0;
  return v;
}

FaultDetector::FaultDetector(const Configuration::ConfigStruct& config, Mode mode,
                             std::string device_id, Type& ids, const Support::Clock& clock)
    : config_(config), mode_(mode), device_id_(std::move(device_id)), ids_(ids), clock_(clock) {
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

// Counts the channels that make up the percentage's divisor. In priority mode only the listed
// channels count, matching the filter in step().
void FaultDetector::build_windows(bool priority) {
  // Both modes take their sensitivity from the normal-mode key.
  UserSelectedSensitivity =
      sensitivity_for(config_.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity);
  // Rebuilding discards the rows gathered so far.
  GroupCycleSystems.clear();
  for (const auto& group : config_.Health_groups) {
    int count = 0;
    for (const auto& c : config_.Channels) {
      if (c.Group == group.GroupID && (!priority || is_priority_channel(c.ChanName))) ++count;
    }
    // A group without counted channels gets no window, which keeps the divisor above zero; step()
    // warns about such a group and skips it.
    if (count <= 0) continue;
    CycleSystem window;
    window.MaxCycles = NubmerOfNormalCycles;
    window.MaxRows = config_.AI_general.SplitCounter;
    window.TotalChannelsInEachRow = count;
    // The key is the plain decimal text of the id, so a group sent as "01" does not find the
    // window of group 1.
    GroupCycleSystems[std::to_string(group.GroupID)] = window;
  }
}

const CycleSystem* FaultDetector::window(const std::string& group_id) const {
  auto it = GroupCycleSystems.find(group_id);
  return it == GroupCycleSystems.end() ? nullptr : &it->second;
}

bool FaultDetector::in_fault(const std::string& group_id) const {
  auto it = DeviceInFault.find(group_id);
  return it != DeviceInFault.end() && it->second;
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::normalFaultDetectionLogic(const Cognira& bands,
                                                                            Notes& notes) {
  return step(bands, false, notes);
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::priorityFaultDetection(const Cognira& bands,
                                                                         Notes& notes) {
  return step(bands, true, notes);
}

// Takes the filter from the mode the windows were built with, so that faults and divisor cover the
// same channels.
Support::Result<MQTTMsg<asyncMsg>> FaultDetector::detect(const Cognira& bands, Notes& notes) {
  return step(bands, mode_ == Mode::Priority, notes);
}

Support::Result<MQTTMsg<asyncMsg>> FaultDetector::step(const Cognira& bands, bool priority,
                                                       Notes& notes) {
  MQTTMsg<asyncMsg> msg{device_id_, ASYNC_CHANNEL_DEFINITION_ID, {}};
  const FaultDetectionSettings& s = UserSelectedSensitivity;
  for (const auto& [gid, channels] : bands) {
    auto wit = GroupCycleSystems.find(gid);
    if (wit == GroupCycleSystems.end()) {
      notes.warning("No fault-detection window for group " + Logger::outside_text(gid) +
                    ": group skipped");
      continue;
    }
    CycleSystem& window = wit->second;
    int count = 0;
    std::vector<RowDetails> details;
    for (const auto& [name, band] : channels) {
      // The filter comes before the lookup, so names outside the priority list cause no warning in
      // priority mode.
      if (priority && !is_priority_channel(name)) continue;
      const Configuration::Channel* entry = find_channel(config_, name);
      if (entry == nullptr) {
        notes.warning(kUnknownChannel + Logger::outside_text(name));
        continue;
      }
      const float dev = band_deviation(band.U, band.R, band.L);
      if (dev >= s.WidthDifference) {
        ++count;
        details.push_back({clock_.now(), entry->ChanName, band.U, band.R, band.L, dev});
      }
    }
    // Added before the percentage is taken so that this message counts, and added even with no
    // faults, because clean rows are what bring the percentage down again.
    AddRow(window, count, std::move(details));

    const float p = getPercentageOfFaultInCycle(window, s.NumberOfCycles);
    const std::string severity = fault_severity(p);
    asyncMsg base;
    base.device_id = device_id_;
    base.use_case_id = kUseCaseApm;
    base.group_id = group_number(gid);
    base.group_name = group_name_of(config_, base.group_id);
    base.rank = 0;

    if (p >= s.ChannelPercentage) {
      // While the fault lasts, further alerts repeat the same id until it expires or is marked
      // expired.
      const std::string id = ids_.GetLatestType(gid, "FaultAlert").first;
      DeviceInFault[gid] = true;
      asyncMsg alert = base;
      alert.edge_datetime = getEdgeDateTime(clock_.now());
      alert.message_type = "QVXAlert";
      alert.text_value = fault_percent_text(p);
      alert.type = id;
      alert.severity = severity;
      alert.text_json = generateFaultJsonText(getAbnormalInstancesInCycle(window, s.NumberOfCycles));
      msg.records.push_back(std::move(alert));
      asyncMsg device = base;
      device.edge_datetime = getEdgeDateTime(clock_.now());
      device.message_type = "DeviceName";
      device.text_value = config_.Outlane.DeviceName;
      msg.records.push_back(std::move(device));
    }

    // The fault closes only when at least 98% of the points are normal, so with an alert threshold
    // of 10, a percentage of 5 neither alerts nor closes it. Clearing the flag makes the recovery
    // record go out once per fault.
    const float n = (1.0f - p / 100.0f) * 100.0f;
    if (n >= 98.0f && in_fault(gid)) {
      DeviceInFault[gid] = false;
      // Ends the current id, so the next fault of this group gets a new one.
      ids_.MarkExpired(gid);
      asyncMsg normal = base;
      normal.edge_datetime = getEdgeDateTime(clock_.now());
      normal.message_type = "QVXAlert";
      normal.text_value = normal_percent_text(n);
      normal.current_value = 100;
      normal.type = "info";
      normal.severity = severity;
      msg.records.push_back(std::move(normal));
    }
  }
  // A message that opens, continues or closes no fault returns a failure, though its rows have
  // already been added to the windows.
  if (msg.records.empty()) return Support::Error::failure(kFeedListEmpty);
  return msg;
}

}  // namespace Dispatra
