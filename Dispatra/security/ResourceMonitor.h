#pragma once
// The AI-bound resource monitor of the security use case. Per message of
// the learning engine on Cognira_Output it compares the readings "R" of
// monitoring_14 .. monitoring_18 in group "2" with the learned upper bounds
// monitoring_<i>_UB (read in one MGET through the bus wrapper). A metric
// without a fixed threshold that goes over its bound while the Monitoring
// health (group 2) is below 90 % raises a "High" monitoring alert and
// latches; back under its bound with the health above 90 % it sends an
// "Info" stable alert and unlatches. Each transition passes through the AI
// path of the sensor state table first. After a message with every bound
// present the monitor pauses 1 s and, with the health above 90 %, clears
// every latch.
//
// monitoring reads the channels by name; monitoring2 (network mode) looks
// them up in group "2" under the channel ids of ID_MAP, read once at its
// start, and pauses a further 100 ms after every message.
//
// The bounds are written by a program outside this system: while they are
// absent ("nil") the monitor examines nothing and stays silent.

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "AlertLog.h"
#include "Configuration_Core/ConfigRecords.h"
#include "HealthStore.h"
#include "OutputClient.h"
#include "SecurityAlerts.h"
#include "SensorStates.h"
#include "Support_Core/Clock.h"
#include "UnreadableLines.h"

namespace Dispatra {

inline constexpr const char* kEngineOutputChannel = "Cognira_Output";
inline constexpr const char* kIdMapKey = "ID_MAP";
inline constexpr std::chrono::seconds kMonitorPause{1};
inline constexpr std::chrono::milliseconds kNetworkMonitorPause{100};
inline constexpr int kMonitoredMetrics = 5;

struct MonitorContext {
  // pubsub_redis: the subscription, the MGET and ID_MAP.
  const OutputClient* output = nullptr;
  const HealthStore* health = nullptr;
  SensorStates* sensors = nullptr;
  const SecurityAlerts* alerts = nullptr;
  // The dated alert log of the messages that do not decode.
  AlertLog* log = nullptr;
  // The alert titles open with host_name + " (" + ip + ") ".
  std::string host_name;
  std::string ip;
  // Only a metric whose fixed threshold here is 0 is watched.
  Configuration::MonitoringAlertThreshold thresholds;
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
  // Error and warning lines (default: the error and warning loggers).
  std::function<void(const std::string&)> error_log;
  std::function<void(const std::string&)> warning_log;
  // Its steady time bounds the alert-log lines of unreadable messages.
  Support::Clock* clock = &Support::system_clock();
};

class ResourceMonitor {
 public:
  explicit ResourceMonitor(MonitorContext context);

  // The two task bodies; each runs until `stop`. A failed receive backs off
  // and subscribes again with one error line per outage.
  void monitoring(std::stop_token stop = {});
  void monitoring2(std::stop_token stop = {});

  // One message of monitoring: a text that is no JSON object, or longer
  // than kMaxMessageBytes (refused before it is parsed), costs a line
  // "Error parsing message on Engine Output: " in the dated alert log.
  void message(const std::string& text, std::stop_token stop = {});
  // One message of monitoring2 (after load_id_map), with its 100 ms pause;
  // a message longer than kMaxMessageBytes is refused as by message().
  void message2(const std::string& text, std::stop_token stop = {});

  // Reads ID_MAP (plain, at most kMaxMessageBytes) into the channel ids:
  // for each monitoring channel, the id of the first device in byte order
  // that lists it. A missing, unreadable or undecodable map leaves them
  // empty; a key of another type or a longer value is warned about once.
  void load_id_map();

  // The latches in table order (cpux, ramx, diskx, ndownloadx, nuploadx).
  const std::array<int, kMonitoredMetrics>& latches() const { return latch_; }
  const std::map<std::string, std::string>& monitoring_channel_id() const { return channel_id_; }

  // monitoring_reset: every latch to 0.
  void monitoring_reset();

 private:
  // Steps 2 to 7 over group "2" with the channels under `names`.
  // `show_values`: print the MGET's texts (network mode).
  void examine(const nlohmann::json& group, const std::array<std::string, kMonitoredMetrics>& names,
               bool show_values, std::stop_token stop);
  void warn_once(const std::string& cause);
  // False, with a line in the alert log, for a message longer than
  // kMaxMessageBytes.
  bool within_bound(const std::string& text);
  // The alert-log line of a message that cannot be read, within the bound
  // of unreadable_ (whose count line, at each message, goes there too).
  void unreadable_line(const std::string& line);
  void settle_unreadable();
  void error(const std::string& line) const;
  void print(const std::string& line) const;

  MonitorContext ctx_;
  std::array<int, kMonitoredMetrics> latch_{};
  std::map<std::string, std::string> channel_id_;
  // Causes already warned about (a fixed few: metric × cause).
  std::set<std::string> warned_;
  std::shared_ptr<UnreadableLines> unreadable_ = std::make_shared<UnreadableLines>(kEngineOutputChannel);
};

}  // namespace Dispatra
