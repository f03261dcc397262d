#pragma once
// The sensor state table of the security use case and the evaluation of one
// sample against it (startSensor).
//
// Six sensors have a fixed threshold ("CPULoad", "MemoryLoad", "DiskLoad",
// "DiskSpaceUsage", "TrafficDownload", "TrafficUpload"): each sample is up
// when it is below the threshold and down otherwise, and only a change of
// state raises an alert: "Critical" when the sensor goes down, "Info" with
// the length of the downtime when it is back. Every other sensor name (the
// resource monitor's "AI_CPU", "AI_RAM", ...) keeps a time-based account of
// its "down" and "up" events instead, whose four figures the monitor reads.
//
// One entry per device and sensor, created on its first evaluation and kept
// for the whole run. Every read and write of the table happens under `mut`;
// a transition holds it across the alert and the alert-log line, so the
// check of the state, the alert and the change of state of one transition
// never interleave with another evaluation.

#include <chrono>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "AlertLog.h"
#include "SecurityAlerts.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

// The texts, tag and unit of one fixed-threshold sensor.
struct SensorMember;

// Every evaluation starts with this pause, before it takes the lock, so the
// feeds that evaluate several sensors in a row are paced by it.
inline constexpr std::chrono::seconds kSensorPause{5};

// One entry of the table. Instants are steady-clock readings (unset: never
// happened); ages are in seconds.
struct SensorEntry {
  bool started = false;  // the entry has been initialised
  double last_status = 0;  // 0 up, 1 down (fixed-threshold sensors)
  std::optional<std::chrono::steady_clock::time_point> last_scan_at, last_up_at, last_down_at, downtime_at;
  // The ages of last_scan_at, last_down_at and last_up_at at the start of
  // the latest evaluation (0 for an instant never set).
  double last_scan = 0, last_up = 0, last_down = 0;
  double scan_count = 0, up_count = 0, down_count = 0;
  // Up/down accounting: seconds spent up and down over the completed
  // periods, and the figures of the latest event.
  double total_UptimeSec = 0, total_DowntimeSec = 0;
  double AI_Uptime = 0, AI_Downtime = 0, AI_LastUp = 0, AI_LastDown = 0;
};

// The figures the resource monitor publishes after a "down" or "up" event:
// percentages with two decimals and whole seconds.
struct AiFigures {
  double AI_Uptime = 0;
  double AI_Downtime = 0;
  double AI_LastUp = 0;
  double AI_LastDown = 0;
};

struct SensorContext {
  // host_name and ip open every alert title: host_name + " (" + ip + ") ".
  std::string host_name;
  std::string ip;
  // Where the alerts go and where the lines of the alert log are written.
  const SecurityAlerts* alerts = nullptr;
  AlertLog* log = nullptr;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  // The informative console lines (none when null).
  std::ostream* console = nullptr;
};

class SensorStates {
 public:
  explicit SensorStates(SensorContext context);

  // One evaluation of `usageStr` for `sensor` of `device`: pauses
  // kSensorPause first (holding nothing; a stop requested during the pause
  // ends the call with nothing done), then does the scan bookkeeping, then
  // the fixed-threshold check or the up/down accounting (see above). A
  // threshold of 0 switches a fixed-threshold check off; a sample that is
  // no number ends it. Both leave only the scan bookkeeping behind.
  void startSensor(const std::string& device, const std::string& sensor, const std::string& usageStr,
                   double threshold, std::stop_token stop = {});

  // The uptime and downtime shares of the entry's evaluations in percent,
  // two decimals: up_count and down_count over scan_count (under `mut`).
  // The two can add up to less than 100. Both 0 for an entry not yet
  // evaluated.
  std::pair<double, double> calculateUptimeAndDowntimePercentage(const std::string& device,
                                                                 const std::string& sensor);

  // The four figures of the up/down account of `name` (passed as device and
  // sensor alike), read under `mut`; zeros before its first event.
  AiFigures ai_figures(const std::string& name) const;

  // A copy of an entry (a default one when it does not exist), under `mut`.
  SensorEntry entry(const std::string& device, const std::string& sensor) const;

 private:
  void fixed_threshold(const SensorMember& member, const std::string& device, const std::string& sensor,
                       const std::string& usageStr, double threshold, int last_up, int last_down);
  void account(const std::string& device, const std::string& sensor, const std::string& event,
               int last_up, int last_down);
  void status_block(const std::string& device, const std::string& sensor, const char* state, double usage,
                    const SensorEntry& e, double uptime, double downtime);
  void print(const std::string& line) const;

  SensorContext ctx_;
  mutable std::mutex mut;  // guards table_ and the console lines of a transition
  std::map<std::pair<std::string, std::string>, SensorEntry> table_;
};

// The parse of a sample text: the whole text as a 64-bit number, with an
// optional sign, "NaN" and the infinities included; nothing for any other
// text and for a finite value beyond the range.
std::optional<double> parse_sample(std::string_view text);

}  // namespace Dispatra
