#pragma once
// The reports of the outside remote-device reporter on Network_Devices
// (network mode of the security use case): each device of a report becomes
// one metric message on Security_Sync_JSON and one fact message on
// Security_Async_JSON, both in the network-mode envelope under the device's
// ID, sent through handle_output.
//
// A report that does not decode is skipped whole; a device whose values a
// task cannot read is skipped by that task alone; the tasks go on. The
// lines of such reports and devices are bounded, for both tasks together,
// by one UnreadableLines.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"
#include "HealthStore.h"
#include "Records.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"
#include "UnreadableLines.h"

namespace Dispatra {

inline constexpr const char* kNetworkDevicesChannel = "Network_Devices";
inline constexpr const char* kSecurityDataFile = "securityData";

// One device of a report: its address (the report's key) and its texts.
struct RemoteDevice {
  std::string address;
  std::map<std::string, std::string> fields;
  // The text of `key`, "" when missing.
  std::string field(const std::string& key) const;
};

// A report: a JSON object of objects of texts. The error: text that is not
// JSON or too long (kMaxMessageBytes), or any other shape or value type.
Support::Result<std::vector<RemoteDevice>> decode_report(std::string_view text);

// The port numbers of every literal occurrence of `macAddress`, "-" and a
// run of decimal digits in `input`, in order, joined with ", "; "" for an
// empty `macAddress` or no occurrence.
std::string extractPortsByMAC(const std::string& input, const std::string& macAddress);

// The security and monitoring groups of the device at `address`: 2i+3 and
// 2i+4 of the last entry i of `devices` whose Device_IP is `address`; none
// when no entry is.
std::optional<std::pair<std::int64_t, std::int64_t>> device_groups(
    const std::vector<Configuration::SnmpDevice>& devices, const std::string& address);

// What the records take from the configuration.
struct RemoteSite {
  double Default_LAT = 0;
  double Default_LON = 0;
  std::string Location_Name;
};

// The metric records of one device stamped `edge_time`: one per interface
// with traffic, then xNetwork, xCPU and xRAM. The error: a receive key
// without "_", a receive value, Uptime, CPU or MEM that is not a number.
Support::Result<std::vector<quorVexMsg>> device_metrics(const RemoteDevice& device, const RemoteSite& site,
                                                        const std::string& edge_time);

// The ten fact records of one device: `start_time` on the connection,
// hardware, DeviceName, MACAddress, IPAddress and privateIP records,
// `now()` (taken as each is built) on the others. A device without groups
// reads 100 for both scores, as a group without a score does.
std::vector<asyncMsg> device_facts(const RemoteDevice& device, const HealthStore& health,
                                   const std::vector<Configuration::SnmpDevice>& devices,
                                   const std::string& agent_version, const std::string& start_time,
                                   const std::function<std::string()>& now);

struct RemoteDevicesContext {
  // pubsub_redis's client.
  SafeRedis::RedisClient client;
  const HealthStore* health = nullptr;
  std::vector<Configuration::SnmpDevice> SNMP_Enabled_Devices;
  RemoteSite site;
  std::function<std::string()> readVersion;
  // handle_output(message, channel, file name, slot).
  std::function<void(const std::string&, const std::string&, const std::string&, int)> handle_output;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
  // Error lines (default: the error logger).
  std::function<void(const std::string&)> error_log;
  // The bound of the lines of reports and devices that cannot be read
  // (shared by the copies of a context).
  std::shared_ptr<UnreadableLines> unreadable = std::make_shared<UnreadableLines>(kNetworkDevicesChannel);
};

// One report, handled by either task; `start_time` is the task's start.
void network_devices_sync_message(const RemoteDevicesContext& ctx, const std::string& text);
void network_devices_async_message(const RemoteDevicesContext& ctx, const std::string& start_time,
                                   const std::string& text);

void Network_Devices_subscribe_Sync(const RemoteDevicesContext& ctx, std::stop_token stop);
void Network_Devices_subscribe_Async(const RemoteDevicesContext& ctx, std::stop_token stop);

}  // namespace Dispatra
