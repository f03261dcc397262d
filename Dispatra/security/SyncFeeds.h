#pragma once
// The two metric feeds of the security use case on Security_Sync_JSON:
// - the metric feed (Routine_Security_Sync around quorVexPayload_batch0):
//   "xCPU", "xRAM", "xDisk_Read_Write" and "xDisk_Utilization" every
//   Sync_freq milliseconds at most;
// - the traffic feed (quorVexPayload_traffic): "xNetwork" and one
//   "xInterface" per interface that moved data, every 3 s at most.
// Each cycle evaluates its loads against the fixed thresholds in the sensor
// state table, after taking over the thresholds that an outside program
// set in the plain keys Sensors-*, and routes its message through
// handle_output. The sensor evaluations pause 5 s each, so a metric cycle
// lasts at least 20 s and a traffic cycle at least 10 s; rates and
// utilisation are therefore taken over the time measured since the
// previous sample, which is the nominal period when a cycle is on time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"
#include "DeviceFacts.h"
#include "NetworkProbes.h"
#include "OutputClient.h"
#include "OutsideKeys.h"
#include "Records.h"
#include "SecurityOutput.h"
#include "SensorStates.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"
#include "SystemProbes.h"

namespace Dispatra {

inline constexpr const char* kSecurityStorageFile = "securityData";
inline constexpr std::chrono::seconds kTrafficPeriod{3};
// At most this much of an override key's value is shown in a warning.
inline constexpr std::size_t kMaxShownOverride = 64;

// The six fixed thresholds. Each feed reads and overrides only its own
// (the metric feed the first four, the traffic feed the last two), so the
// two feeds may share one record.
struct Thresholds {
  double CPU_Threshold = 0;
  double MEM_Threshold = 0;
  double Disk_Util_Threshold = 0;
  double DiskSpace_Threshold = 0;
  double TrafficDownload_Threshold = 0;
  double TrafficUpload_Threshold = 0;
};

// The thresholds of the configuration's Monitoring_Alert_Threshold.
Thresholds thresholds_from(const Configuration::MonitoringAlertThreshold& config);

struct FeedContext {
  // The device id of the records, the envelope and the sensor evaluations.
  std::string device_id;
  // hostName_sync_msg and gatewayMac_sync_msg of start-up.
  std::string host_name;
  std::string gateway_mac;
  // General.Default_LAT, Default_LON, Location_Name.
  double latitude = 0;
  double longitude = 0;
  std::string location_name;
  // The network-mode switch, read at every message.
  std::function<bool()> network;
  // The output server's keys (the overrides); a read that cannot reach the
  // server after the client's retries stops the program.
  const OutputClient* output = nullptr;
  // handle_output of every message.
  SecurityOutput* route = nullptr;
  SensorStates* sensors = nullptr;
  Thresholds* thresholds = nullptr;
  Support::Clock* clock = &Support::system_clock();
  // The pause of the feeds' own loops (the evaluations pause through the
  // sensor table's).
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
};

// What one metric cycle measured.
struct MetricFigures {
  std::int64_t days = 0;
  std::string edge_datetime;
  double cpu = 0;
  double memory = 0;
  double reads = 0;
  double writes = 0;
  double disk_utilisation = 0;
  std::string disk_space;  // diskSpaceUsage's text
};

// What one traffic cycle measured.
struct TrafficFigures {
  std::int64_t days = 0;
  std::string edge_datetime;
  double upload = 0;    // MiB/s sent
  double download = 0;  // MiB/s received
  // Interfaces that moved data: name, MiB sent, MiB received.
  struct Interface {
    std::string name;
    double sent = 0;
    double received = 0;
  };
  std::vector<Interface> interfaces;
};

// Takes over the threshold from the plain key `key` when its value is a
// whole decimal number above 0. A missing key leaves it silently, and so
// do 0 and below; a value that is no whole number leaves it with a warning;
// a key of another type or a value longer than kMaxOverrideBytes leaves it
// with a warning once per key and cause (through `warnings`). A server that
// stays out of reach (OutputClient::retried) goes to the client's stop
// function.
void override_threshold(const OutputClient& output, const char* key, double& threshold, KeyWarnings& warnings);

class MetricFeed {
 public:
  MetricFeed(FeedContext context, SystemProbes& probes);

  // The probes of one cycle (steps with state: the CPU share, the disk
  // operations and the busy time since the previous cycle; zeros for the
  // differences of the first).
  MetricFigures measure();
  // The overrides of Sensors-CPU, -RAM, -DiskUtil, -DiskUsage, in order.
  void read_overrides();
  // "DiskLoad", "MemoryLoad", "CPULoad", "DiskSpaceUsage", in order.
  void evaluate(const MetricFigures& f, std::stop_token stop = {});
  // The encoded message of the four records.
  Support::Result<std::string> message(const MetricFigures& f) const;

  // One whole cycle: measure, overrides, evaluations, message, and the
  // message to handle_output. Returns the message ("" when it could not be
  // encoded, which the stop function was told).
  std::string quorVexPayload_batch0(std::stop_token stop = {});

  // The task: a cycle, then a pause for what is left of `period_ms` (whole
  // milliseconds; none when the cycle took longer or the period is 0 or
  // less), until `stop` is requested.
  void Routine_Security_Sync(double period_ms, std::stop_token stop);

 private:
  FeedContext ctx_;
  SystemProbes& probes_;
  // The instant of the previous cycle (the disks' busy counts of that
  // cycle stay with the probes).
  std::optional<std::chrono::steady_clock::time_point> disk_prev_at_;
  bool warned_memory_ = false;
  bool warned_utilisation_ = false;
  KeyWarnings key_warnings_;
};

class TrafficFeed {
 public:
  // `system` gives the days since boot, `network` the traffic counters.
  TrafficFeed(FeedContext context, const SystemProbes& system, NetworkProbes& network);

  // The traffic since the previous sample: totals as rates over the
  // measured time, per interface in MiB (zeros and no interfaces at the
  // first).
  TrafficFigures measure();
  // The overrides of Sensors-NetworkUpload, then -NetworkDownload.
  void read_overrides();
  // "TrafficUpload", then "TrafficDownload".
  void evaluate(const TrafficFigures& f, std::stop_token stop = {});
  Support::Result<std::string> message(const TrafficFigures& f) const;

  // One whole cycle without its pause; returns the message as
  // quorVexPayload_batch0 does.
  std::string cycle(std::stop_token stop = {});

  // The task: cycles, each followed by a pause for what is left of 3 s
  // since it started, until `stop` is requested.
  void quorVexPayload_traffic(std::stop_token stop);

 private:
  FeedContext ctx_;
  const SystemProbes& system_;
  NetworkProbes& probes_;
  std::optional<std::chrono::steady_clock::time_point> prev_sample_;
  bool warned_rate_ = false;
  KeyWarnings key_warnings_;
};

}  // namespace Dispatra
