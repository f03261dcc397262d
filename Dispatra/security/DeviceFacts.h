#pragma once
// The facts about the device that the security use case learns once at its
// start and keeps for the whole run: the alert records, the alert titles
// and the metric and device-fact feeds carry them.

#include <string>

#include "NetworkProbes.h"
#include "Support_Core/Result.h"

namespace Dispatra {

struct DeviceFacts {
  std::string device_mac;           // deviceMAC_alert: the device id of the alert records
  std::string ip;                   // privateIP
  std::string host_name;            // hostName()
  std::string Net_Interfaces;       // interfaces
  std::string gatewayIP_sync_msg;   // GetInterfaces
  std::string gatewayMac_sync_msg;  // GatewayMac of gatewayIP_sync_msg
  std::string hostName_sync_msg;    // hostName(), read once more
};

// The kernel's host name, or why it cannot be read.
Support::Result<std::string> hostName();

// Everything but device_mac, which start-up learns first and passes in:
// the private IP, the host name, the interface names, then the host name
// again and the gateway with its hardware address. The error: the host
// name cannot be read.
Support::Result<DeviceFacts> keep_device_facts(const NetworkProbes& probes, std::string device_mac);

}  // namespace Dispatra
