#pragma once
// The device id: the hardware address of one network interface of the
// machine, as lower-case hex byte pairs joined by ":", followed by the
// edition suffix. It is one of the two inputs of the bus key, so every
// program of the agent must pick the same interface.

#include <optional>
#include <string>
#include <vector>

#include "Support_Core/Result.h"

namespace SafeRedis {

struct NetworkInterface {
  std::string name;
  unsigned index = 0;            // the kernel's interface index
  std::string hardware_address;  // raw bytes; empty when the link has none
};

// The interface whose address goes into the device id, or none:
// - sort the names bytewise and pick the first beginning with "eth", else
//   "eno", else "ens", else "enp";
// - take the first interface (in the order given) with that name; when no
//   name was picked, the first with index 2.
std::optional<NetworkInterface> pick_interface(const std::vector<NetworkInterface>& interfaces);

// "aa:bb:cc:dd:ee:ff" for the raw bytes. Empty for no bytes and for an
// address of only zero bytes (loopback and some virtual links report one;
// it is the same on every machine, so it does not identify a device).
std::string format_hardware_address(const std::string& bytes);

// "" with `security` (tested first), "_CV" with `cv`, else "_NexiloPlus".
std::string device_suffix(bool security, bool cv);

// The device id for a given interface table and switches (pure).
std::string device_id(const std::vector<NetworkInterface>& interfaces, bool security, bool cv);

// An interface with the IP addresses the system lists for it, in its order,
// as text: IPv4 dotted, IPv6 in its usual short form, and an IPv4-mapped
// IPv6 address in its IPv4 form.
struct AddressedInterface : NetworkInterface {
  std::vector<std::string> addresses;
};

// The machine's interfaces in the order the system lists them (getifaddrs),
// each once, with the hardware address of its link.
Support::Result<std::vector<NetworkInterface>> list_interfaces();
// The same with each interface's IP addresses.
Support::Result<std::vector<AddressedInterface>> list_interfaces_with_addresses();

// The device id of this machine under the current `security` and `cv`
// switches. When the interfaces cannot be listed the process ends with
// status 2 and the error on standard error.
std::string deviceMAC();

}  // namespace SafeRedis
