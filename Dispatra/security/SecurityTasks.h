#pragma once
// The tasks of the security use case that carry its inbound messages and
// its async feed, started in start-up's order: the event and reading
// subscriptions, with the network switch the two remote-device tasks, then
// the async feed. The object owns their contexts and threads (stopped and
// joined when it ends, before the contexts go).

#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "AlertLog.h"
#include "AsyncFeed.h"
#include "DeviceFacts.h"
#include "HealthStore.h"
#include "HostProbes.h"
#include "InboundTasks.h"
#include "OutputClient.h"
#include "RemoteDevices.h"
#include "SecurityAlerts.h"
#include "SecurityEvents.h"
#include "SecurityOutput.h"

namespace Dispatra {

// readVersion: the plain key agentVersion of the output server, "" when it
// cannot be read or is missing; a key of another type or a value longer
// than kMaxVersionBytes gives "" with a warning, once per cause.
std::string readVersion(const OutputClient& output);

struct SecurityStart {
  const OutputClient* output = nullptr;
  SecurityOutput* security_output = nullptr;
  const SecurityAlerts* alerts = nullptr;
  HealthStore* health = nullptr;
  EventBuffers* buffers = nullptr;
  HostProbes* probes = nullptr;
  const DeviceFacts* facts = nullptr;
  AlertLog* alert_log = nullptr;
  // The library's device id (this device's id in records and envelopes).
  std::string device_id;
  bool network = false;
  std::vector<Configuration::SnmpDevice> SNMP_Enabled_Devices;
  RemoteSite site;
  // Outlane.Mode_Continuous.Max_async_freq, checked by the caller.
  double Max_async_freq = 0;
  FeedTimers timers;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
};

class SecurityTasks {
 public:
  explicit SecurityTasks(const SecurityStart& start);
  SecurityTasks(const SecurityTasks&) = delete;
  SecurityTasks& operator=(const SecurityTasks&) = delete;

 private:
  InboundContext inbound_;
  RemoteDevicesContext remote_;
  SecurityAsyncFeed feed_;
  std::vector<std::jthread> tasks_;  // last: stopped and joined first
};

}  // namespace Dispatra
