#pragma once
// Where the host probes get the machine's network interfaces from: the
// system's list (getifaddrs) on the device, a list of its own in tests.

#include <vector>

#include "SafeRedis_Core/DeviceId.h"
#include "Support_Core/Result.h"

namespace Dispatra {

class NetIfSource {
 public:
  virtual ~NetIfSource() = default;
  // The interfaces in the system's order, each with its index, hardware
  // address and IP addresses, or why they cannot be listed. Safe to call
  // from several tasks at once.
  virtual Support::Result<std::vector<SafeRedis::AddressedInterface>> list() const = 0;
};

// The machine's own interfaces (SafeRedis::list_interfaces_with_addresses).
class SystemNetIfSource final : public NetIfSource {
 public:
  Support::Result<std::vector<SafeRedis::AddressedInterface>> list() const override;
};

// The process-wide system source.
const NetIfSource& system_interfaces();

}  // namespace Dispatra
