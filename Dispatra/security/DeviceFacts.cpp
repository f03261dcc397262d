/*
 * Collects the device's identity and network facts in one pass, with the host name coming from
 * gethostname and the rest from the probes or the caller.
 */
#include "DeviceFacts.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Dispatra {

Support::Result<std::string> hostName() {
  // Zero-filled and one byte larger than the size passed below, so a name that fills the buffer
  // still ends in a null.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return Support::Error::failure(std::string("cannot read the host name: ") + std::strerror(errno));
  }
  return std::string(name);
}

Support::Result<DeviceFacts> keep_device_facts(const NetworkProbes& probes, std::string device_mac) {
  DeviceFacts facts;
  facts.device_mac = std::move(device_mac);
  facts.ip = probes.privateIP();
  auto host = hostName();
  if (!host) return host.error();
  facts.host_name = host.value();
  facts.Net_Interfaces = probes.interfaces();
  auto again = hostName();
  if (!again) return again.error();
  facts.hostName_sync_msg = again.value();
  facts.gatewayIP_sync_msg = probes.GetInterfaces();
  // Needs the gateway stored on the line before, so these two steps keep their order.
  facts.gatewayMac_sync_msg = probes.GatewayMac(facts.gatewayIP_sync_msg);
  return facts;
}

}  // namespace Dispatra
