/*
 * Turns one SecurityStart into three contexts, for the inbound subscriptions, the remote-device
 * tasks and the async feed, and then starts a thread for each task. The contexts are members that
 * the threads reach through this, so all of them are complete before the first thread starts.
 * Remote-device messages leave through SecurityOutput, while the async feed publishes directly and
 * polls the trigger that releases the stored window.
 */
#include "SecurityTasks.h"

#include "Logging_Core/Logger.h"
#include "OutsideKeys.h"

namespace Dispatra {

namespace security_tasks {
namespace {

// The context keeps pointers to the caller's objects, which therefore have to outlive the tasks.
InboundContext inbound_context(const SecurityStart& s) {
  InboundContext c;
  c.client = s.output->client();
  c.health = s.health;
  c.buffers = s.buffers;
  c.source = EventSource{s.device_id, s.facts->host_name, s.facts->ip};
  // Copied to a local so that the callback holds the value itself; a reference to s could dangle
  // once the constructor has returned.
  const bool network = s.network;
  c.network = [network] { return network; };
  const SecurityAlerts* alerts = s.alerts;
  c.publish_event = [alerts](const std::vector<asyncMsg>& records, const std::vector<std::string>& ids) {
    (void)alerts->alertAbnormalPayload_Network_Normara(records, ids);
  };
  c.alert_log = s.alert_log;
  c.clock = s.clock;
  c.sleeper = s.sleeper;
  c.console = s.console;
  return c;
}

RemoteDevicesContext remote_context(const SecurityStart& s) {
  RemoteDevicesContext c;
  c.client = s.output->client();
  c.health = s.health;
  c.SNMP_Enabled_Devices = s.SNMP_Enabled_Devices;
  c.site = s.site;
  const OutputClient* output = s.output;
  c.readVersion = [output] { return readVersion(*output); };
  SecurityOutput* security_output = s.security_output;
  // Goes through handle_output so that remote-device messages follow the continuous or storage
  // mode like the rest of the routed traffic.
  c.handle_output = [security_output](const std::string& msg, const std::string& channel,
                                      const std::string& file, int slot) {
    security_output->handle_output(msg, channel, file, slot);
  };
  c.clock = s.clock;
  c.sleeper = s.sleeper;
  c.console = s.console;
  return c;
}

AsyncFeedContext feed_context(const SecurityStart& s) {
  AsyncFeedContext c;
  // Pointers into the shared HostProbes, not copies, so the feed uses the same probe objects as
  // the metric and traffic feeds.
  NetworkProbes* net = &s.probes->network;
  SystemProbes* sys = &s.probes->system;
  c.probes.activePorts = [net] { return net->activePorts(); };
  c.probes.connectionType = [net] { return net->connectionType(); };
  c.probes.hardwareInfo = [sys] { return sys->hardwareInfo(); };
  c.probes.privateIP = [net] { return net->privateIP(); };
  c.probes.GatewayMac = [net](const std::string& address) { return net->GatewayMac(address); };
  c.health = s.health;
  c.buffers = s.buffers;
  c.device_id = s.device_id;
  c.host_name = s.facts->host_name;
  c.Net_Interfaces = s.facts->Net_Interfaces;
  c.gatewayIP_sync_msg = s.facts->gatewayIP_sync_msg;
  const bool network = s.network;
  c.network = [network] { return network; };
  const OutputClient* output = s.output;
  c.readVersion = [output] { return readVersion(*output); };
  SecurityOutput* security_output = s.security_output;
  // Raises the trigger of slot 0, which a later handle_output call on that slot acts upon.
  c.check_trigger_security = [security_output] { security_output->check_trigger_security(); };
  c.publishData = [output](const std::string& msg, const std::string& channel) {
    output->publishData(msg, channel);
  };
  c.clock = s.clock;
  c.sleeper = s.sleeper;
  c.console = s.console;
  c.timers = s.timers;
  return c;
}

}  // namespace
}  // namespace security_tasks

std::string readVersion(const OutputClient& output) {
  // Static, so a cause is warned about once across the remote-device tasks and the async feed
  // together.
  static KeyWarnings warnings;
  const OutsideValue v = read_outside_key(output, kAgentVersionKey, kMaxVersionBytes, KeyCoding::Plain, false);
  if (v.outcome == OutsideValue::Outcome::Bad) warn_bad_key(warnings, kAgentVersionKey, v.error, "sent as \"\"");
  return v.outcome == OutsideValue::Outcome::Value ? v.value : std::string();
}

// Starts three tasks, or five with the network switch. The threads capture this, which is why the
// object can be neither copied nor moved.
SecurityTasks::SecurityTasks(const SecurityStart& start)
    : inbound_(security_tasks::inbound_context(start)),
      remote_(security_tasks::remote_context(start)),
      feed_(security_tasks::feed_context(start)) {
  if (const std::string w = empty_device_id_warning(start.device_id); !w.empty()) Logger::WarningLogger.Print(w);
  tasks_.emplace_back([this](std::stop_token stop) { test_subscribe(inbound_, stop); });
  tasks_.emplace_back([this](std::stop_token stop) { sensors_subscribe(inbound_, stop); });
  if (start.network) {
    tasks_.emplace_back([this](std::stop_token stop) { Network_Devices_subscribe_Sync(remote_, stop); });
    tasks_.emplace_back([this](std::stop_token stop) { Network_Devices_subscribe_Async(remote_, stop); });
  }
  // Taken by value because start belongs to the caller and may be gone while the feed still runs.
  const double period = start.Max_async_freq;
  tasks_.emplace_back([this, period](std::stop_token stop) { feed_.Routine_Security_Async(period, stop); });
}

}  // namespace Dispatra
