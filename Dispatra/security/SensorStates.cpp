/*
 * Keeps one table entry per device and sensor, guarded by mut, and feeds it one sample at a time
 * through startSensor. That call pauses, measures how long ago the last scan, up and down were,
 * and hands the sample on. Sensors listed in kMembers are compared with a threshold and raise an
 * alert when they change between up and down. Other sensors report "up" or "down" themselves, and
 * the time between such events is summed into uptime and downtime shares, which ai_figures reads
 * back.
 */
#include "SensorStates.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "DecimalText.h"
#include "TextFields.h"

namespace Dispatra {

struct SensorMember {
  const char* sensor;
  const char* checking;
  // Removes percent signs before the number is parsed: "85%" becomes 85 for the disk and traffic
  // sensors, whereas for CPULoad and MemoryLoad the same text does not parse and the sample is
  // dropped.
  bool strip_percent;
  const char* tag;
  const char* unit;
  // Whether the down message is also written to the alert log; the recovery has its own field,
  // up_log.
  bool logs;
  const char* down_title;
  const char* down_text;
  const char* up_title;
  const char* up_text;
  const char* up_log;  // nullptr: the member writes no log
};

namespace sensor_states {
namespace {

using Member = SensorMember;

// The texts as the exporter's users know them, word for word (the traffic
// upload's recovery text has no parentheses).
const Member kMembers[] = {
    {"CPULoad", "Cpu sensor checking...", false, "cpul", " %", true, "CPU is down",
     " % (CPU usage) is above the set threshold of ", "CPU: Now stable", " % (CPU usage): Now stable. Downtime: ",
     " % (CPU usage): Now stable"},
    {"MemoryLoad", "RAM sensor checking...", false, "meml", " %", true, "Memory is down",
     " % (Memory usage) is above the set threshold of ", "Memory: Now stable",
     " % (Memory usage): Now stable. Downtime: ", " % (Memory usage): Now stable"},
    {"DiskLoad", "Disk usage sensor checking...", true, "diskl", " %", true, "Disk utilization is down",
     " % (Disk Utilization) is above the set threshold of ", "Disk utilization: Now stable",
     " % (Disk Utilization): Now stable. Downtime: ", " % (Disk Utilization): Now stable"},
    {"DiskSpaceUsage", "DiskSpaceUsage sensor checking...", true, "diskl", " %", true, "Disk usage is down",
     " % (Disk Usage) is above the set threshold of ", "Disk usage: Now stable",
     " % (Disk Usage): Now stable. Downtime: ", " % (Disk Usage): Now stable"},
    {"TrafficDownload", "TrafficDownload sensor checking...", true, "traffdl", " MB/S", false,
     "Traffic_Download is down", " MB/S (Traffic Download) is above the set threshold of ",
     "Traffic_Download: Now stable", " MB/S (Traffic Download): Now stable. Downtime: ", nullptr},
    {"TrafficUpload", "TrafficUpload sensor checking...", true, "trafful", " MB/S", false,
     "Traffic_Upload is down", " MB/S (Traffic Upload) is above the set threshold of ",
     "Traffic_Upload: Now stable", " MB/S Traffic Upload: Now stable. Downtime: ", nullptr},
};

// Matches the exact name. A null result is a normal outcome: it sends startSensor to the up/down
// events instead of the threshold check.
const Member* member_of(const std::string& sensor) {
  for (const Member& m : kMembers) {
    if (sensor == m.sensor) return &m;
  }
  return nullptr;
}

// Shortest round-trip form, for the console.
std::string shortest(double v) {
  // The shortest form of a double has at most 24 characters, so the conversion cannot run out of
  // room and r.ec needs no check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// For example 66.6667 becomes 6666.67, is rounded to 6667 and gives 66.67.
double round2(double v) { return std::round(v * 100) / 100; }

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "%d h %d m %d s": whole hours (not wrapped at 24), minutes and seconds
// modulo 60, each truncated.
std::string downtime_text(std::chrono::steady_clock::duration d) {
  // For example 90061 seconds give "25 h 1 m 1 s".
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lld h %lld m %lld s", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

}  // namespace
}  // namespace sensor_states

// std::from_chars refuses a leading plus, so one is removed first: "+85.5" gives 85.5 and "++5" is
// refused. The whole text has to be used up, so "85 MB" gives nothing, as does a value out of
// range. "nan" and "inf" do parse, and callers have to expect them.
std::optional<double> parse_sample(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

SensorStates::SensorStates(SensorContext context) : ctx_(std::move(context)) {}

// Does not take mut, so it can be called with the lock held, as several methods here do.
void SensorStates::print(const std::string& line) const {
  if (ctx_.console != nullptr) *ctx_.console << line << "\n" << std::flush;
}

void SensorStates::startSensor(const std::string& device, const std::string& sensor, const std::string& usageStr,
                               double threshold, std::stop_token stop) {
  // When the pause reports false the call ends before the table is touched, so no scan is counted.
  if (!ctx_.sleeper->sleep_for(kSensorPause, stop)) return;
  int last_up = 0;
  int last_down = 0;
  {
    std::lock_guard lock(mut);
    SensorEntry& e = table_[{device, sensor}];
    // A new entry starts as up (0), so a first sample at or over the threshold raises an alert at
    // once and a first good sample raises none.
    if (!e.started) {
      e.last_status = 0;
      e.started = true;
    }
    const auto now = ctx_.clock->steady_now();
    auto age = [&](const std::optional<std::chrono::steady_clock::time_point>& at) {
      return at ? sensor_states::seconds_between(*at, now) : 0.0;
    };
    // The ages are taken before last_scan_at is renewed; the other way round last_scan would be 0
    // at every call. A moment that has not happened yet also counts as 0.
    e.last_scan = age(e.last_scan_at);
    e.last_down = age(e.last_down_at);
    e.last_up = age(e.last_up_at);
    last_up = static_cast<int>(std::lround(e.last_up));
    last_down = static_cast<int>(std::lround(e.last_down));
    e.last_scan_at = now;
    e.scan_count += 1;
  }
  // The lock has been released by now because both callees take mut themselves. For a sensor
  // outside the table, a text other than "up" or "down" counts as a scan and changes nothing more.
  if (const sensor_states::Member* m = sensor_states::member_of(sensor)) {
    fixed_threshold(*m, device, sensor, usageStr, threshold, last_up, last_down);
  } else if (usageStr == "up" || usageStr == "down") {
    account(device, sensor, usageStr, last_up, last_down);
  }
}

void SensorStates::fixed_threshold(const SensorMember& member, const std::string& device, const std::string& sensor,
                                   const std::string& usageStr, double threshold, int last_up, int last_down) {
  // A threshold of 0 turns the check off; the scan has already been counted by startSensor.
  if (threshold == 0) return;
  const std::string thresholdstr = two_decimals(threshold);
  print(member.checking);
  const std::string usage_text(trim(usageStr));
  std::string number = usage_text;
  if (member.strip_percent) std::erase(number, '%');
  const std::optional<double> parsed = parse_sample(number);
  // The 0 for an unreadable sample serves the console lines below; the return after them keeps it
  // from being judged as a real value.
  const double usage = parsed.value_or(0);
  if (sensor == "DiskSpaceUsage") print(sensor_states::shortest(usage) + " " + sensor_states::shortest(threshold));
  if (sensor == "TrafficUpload") print("Usage:  " + sensor_states::shortest(usage));
  // An unreadable sample stays in scan_count but adds to neither up_count nor down_count, so the
  // two percentages can sum to less than 100.
  if (!parsed) return;

  // A sample that is no number (NaN) is down, as one at the threshold.
  const bool up = usage < threshold;
  {
    // Held in a block of its own because the percentage method called next takes mut again, and it
    // needs the new count already stored.
    std::lock_guard lock(mut);
    SensorEntry& e = table_[{device, sensor}];
    (up ? e.last_up_at : e.last_down_at) = ctx_.clock->steady_now();
    (up ? e.up_count : e.down_count) += 1;
  }
  const auto [uptime, downtime] = calculateUptimeAndDowntimePercentage(device, sensor);

  // Held until last_status is updated, alert included, so two samples of one sensor cannot both
  // report the same change. Other users of the table wait while the alert is sent.
  std::lock_guard lock(mut);
  SensorEntry& e = table_[{device, sensor}];
  const std::string opening = ctx_.host_name + " (" + ctx_.ip + ") ";
  // Alerts follow changes, not samples: with a threshold of 80, the samples 85, 90, 70 give a
  // Critical alert at 85, nothing at 90 and an Info alert at 70. A sample of exactly 80 is down.
  if (up && e.last_status == 1) {
    const auto since = ctx_.clock->steady_now() - e.downtime_at.value_or(ctx_.clock->steady_now());
    status_block(device, sensor, "Status: Up -", usage, e, uptime, downtime);
    (void)ctx_.alerts->alertAbnormalPayload_MonitoringSensors(
        opening + member.up_title, usage_text + member.up_text + sensor_states::downtime_text(since), member.tag,
        "Info", sensor, last_up, uptime, downtime, last_down);
    if (member.up_log != nullptr) ctx_.log->logging_To_Disk(usage_text + member.up_log);
    e.last_status = 0;
  } else if (!up && e.last_status == 0) {
    status_block(device, sensor, "Status: Down! -", usage, e, uptime, downtime);
    const std::string msg = usage_text + member.down_text + thresholdstr + member.unit;
    (void)ctx_.alerts->alertAbnormalPayload_MonitoringSensors(opening + member.down_title, msg, member.tag,
                                                             "Critical", sensor, last_up, uptime, downtime,
                                                             last_down);
    if (member.logs) ctx_.log->logging_To_Disk(msg);
    e.last_status = 1;
    // Stamped at the change alone, so further down samples do not shorten the downtime reported on
    // recovery.
    e.downtime_at = ctx_.clock->steady_now();
  }
}

// Expects the caller to hold mut, since e refers to an entry in the table.
void SensorStates::status_block(const std::string& device, const std::string& sensor, const char* state,
                                double usage, const SensorEntry& e, double uptime, double downtime) {
  if (ctx_.console == nullptr) return;
  print("Device Name: " + device);
  print("Sensor Name: " + sensor);
  print(std::string(state) + " " + sensor_states::shortest(usage) + "  %");
  print("Last scan(s): " + std::to_string(std::lround(e.last_scan)) +
        " Last up(s): " + std::to_string(std::lround(e.last_up)) +
        " Last down(s): " + std::to_string(std::lround(e.last_down)));
  print("Uptime(%): " + sensor_states::shortest(uptime));
  print("Downtime(%): " + sensor_states::shortest(downtime));
  print(std::string(75, '-'));
}

// Shares of the scans, not of time: 2 ups and 1 down in 3 scans give 66.67 and 33.33. The counts
// are copied under the lock and worked on after it.
std::pair<double, double> SensorStates::calculateUptimeAndDowntimePercentage(const std::string& device,
                                                                           const std::string& sensor) {
  double scans = 0, ups = 0, downs = 0;
  {
    std::lock_guard lock(mut);
    auto it = table_.find({device, sensor});
    if (it != table_.end()) {
      scans = it->second.scan_count;
      ups = it->second.up_count;
      downs = it->second.down_count;
    }
  }
  print(sensor_states::shortest(scans));
  // Covers an unknown entry, which find does not create, and avoids a division by zero.
  if (scans == 0) return {0, 0};
  return {sensor_states::round2(ups / scans * 100), sensor_states::round2(downs / scans * 100)};
}

// Each event closes the opposite period: a "down" adds the seconds since the last up to the
// uptime, an "up" adds those since the last down to the downtime. With up, down 60 s later and up
// again 20 s after that, the totals are 60 and 20 and the shares 75 and 25.
void SensorStates::account(const std::string& device, const std::string& sensor, const std::string& event,
                           int last_up, int last_down) {
  std::lock_guard lock(mut);
  SensorEntry& e = table_[{device, sensor}];
  const bool down = event == "down";
  if (down) {
    e.total_UptimeSec += last_up;
    e.last_down_at = ctx_.clock->steady_now();
    e.down_count += 1;
  } else {
    e.total_DowntimeSec += last_down;
    e.last_up_at = ctx_.clock->steady_now();
    e.up_count += 1;
  }
  const double total = e.total_UptimeSec + e.total_DowntimeSec;
  // Both totals 0 (events less than half a second apart) give no share:
  // 0, after either event.
  double uptime = total == 0 ? 0 : e.total_UptimeSec * 100 / total;
  double downtime = total == 0 ? 0 : e.total_DowntimeSec * 100 / total;
  // True for a series that opens with a down, at that event and at the first up after it. Without
  // this, a down followed by an up 20 s later would show 100 percent downtime; the shares are set
  // to 0 while the totals keep the 20 s.
  const bool first_period = e.down_count == 1 && e.up_count == (down ? 0 : 1);
  if (first_period) uptime = downtime = 0;
  print(sensor_states::shortest(e.total_DowntimeSec) + " " + sensor_states::shortest(e.total_UptimeSec));
  print("/*/*/*/*/*/*/*/*/* " + sensor + " Uptime: " + sensor_states::shortest(uptime) +
        " Downtime: " + sensor_states::shortest(downtime) + " lastUp: " + std::to_string(last_up) +
        " LastDown: " + std::to_string(last_down));
  e.AI_Uptime = sensor_states::round2(uptime);
  e.AI_Downtime = sensor_states::round2(downtime);
  e.AI_LastUp = last_up;
  e.AI_LastDown = last_down;
}

AiFigures SensorStates::ai_figures(const std::string& name) const {
  std::lock_guard lock(mut);
  // Looks under the same name for device and sensor, so it finds just the entries whose
  // startSensor call used one name for both; otherwise it returns default figures.
  auto it = table_.find({name, name});
  if (it == table_.end()) return {};
  const SensorEntry& e = it->second;
  return {e.AI_Uptime, e.AI_Downtime, e.AI_LastUp, e.AI_LastDown};
}

// Returns a copy made under the lock, and a default entry for an unknown pair without adding it to
// the table.
SensorEntry SensorStates::entry(const std::string& device, const std::string& sensor) const {
  std::lock_guard lock(mut);
  auto it = table_.find({device, sensor});
  return it == table_.end() ? SensorEntry{} : it->second;
}

}  // namespace Dispatra
