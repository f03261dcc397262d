#pragma once
// The security use case's start: the objects it runs on, built only when
// the use case is chosen (the host probes and device facts, the output
// client, storage mode, the thresholds, the health store), then its tasks
// in order: the health subscription, the event, reading and remote-device
// subscriptions with the async feed, the metric and traffic feeds, the
// resource monitor and, once the first health result came, the health-group
// alert loop.

#include <functional>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"
#include "Configuration_Core/Configuration.h"
#include "SecurityOutput.h"

namespace Dispatra {

// The switch of network mode (remote devices, the network-mode envelope).
inline constexpr const char* kSwitchNetwork = "network";
// The security alert algorithm, fixed when the program is built.
inline constexpr int Analyra_alg = 2;

// What the use case reads of the start-up copy of the configuration.
struct SecurityRoadSettings {
  const Configuration::ConfigStruct* base = nullptr;
  Configuration::MonitoringAlertThreshold Monitoring_Alert_Threshold;
  std::vector<Configuration::SnmpDevice> SNMP_Enabled_Devices;
};

// The storage limits of Outlane.Mode_Storage: Max_Rows, Max_Secs and
// Post_Event_Send_Time_secs, each to its own limit.
StorageLimits storage_limits(const Configuration::Mode_Storage& storage);

// Starts the use case on `settings` (which must live for the whole
// process). `start_beside` runs once the feeds are started and before the
// wait for the first health result (the vision listener with -cv: behind
// that wait its results would be lost unheard). Ends the process with
// status 1 and one line when Outlane.OutputLocation is not set (every
// message of the use case leaves through that server), when the device
// facts cannot be learned or a feed period is out of range. Returns once
// the alert loop runs; its tasks run on for the life of the process.
void start_security_road(const SecurityRoadSettings& settings, const std::function<void()>& start_beside);

}  // namespace Dispatra
