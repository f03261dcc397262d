#pragma once
// The probes of the device's network side: the preferred wired interface's
// hardware address, the interface names, the private IP, the default
// gateway and its hardware address, the kind of connection, the listening
// TCP ports and the traffic counters. Each reads its source afresh at
// every call; NetTraffic and NetTrafficSeperated keep the previous sample.
// A probe whose file cannot be read prints the error on the console and
// gives what an empty file would give.
//
// The stateless probes may be called from any task; each of the two
// stateful ones from one task at a time (the feed that owns it).

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HostSources.h"

namespace Dispatra {

// The received and sent byte counters of one interface (net/dev).
struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

class NetworkProbes {
 public:
  explicit NetworkProbes(HostSources sources = {});

  // The device id of the security use case: the library's pick of the
  // preferred wired interface (SafeRedis::pick_interface), its hardware
  // address as "aa:bb:..", no suffix; "" when none is picked or it has no
  // address. The error: the interfaces cannot be listed.
  Support::Result<std::string> deviceMAC_alert() const;

  // Every interface name in the system's order, joined with ","; "" when
  // they cannot be listed.
  std::string interfaces() const;

  // The local IPv4 address of outgoing traffic: that of a UDP socket
  // connected to the UDP target (nothing is sent). When no such socket can
  // be had, the first IPv4 address of the interfaces, in their order, that
  // is not a loopback one; "" when none.
  std::string privateIP() const;

  // The default gateway, dotted, of the interface that holds privateIP()
  // (interfaces named docker*, br-*, veth*, lo*, virbr*, vmnet*, tun*, tap*
  // left out; the last holder wins): from the route lines whose interface
  // field is its name exactly, its default route (destination 00000000)
  // when it has one, else its first line. "0.0.0.0" when there is none or
  // its gateway field is not 8 hexadecimal digits.
  std::string GetInterfaces() const;

  // The hardware address that arp gives for `address`, from the first line
  // whose IP-address field is `address` exactly; "00:00:00:00:00:00" when
  // none is.
  std::string GatewayMac(const std::string& address) const;

  // "Wireless " when the wireless file lists an interface, then "Wired "
  // when an interface other than lo and the (last) wireless one has
  // received more than 1000 bytes: "", "Wireless ", "Wired " or
  // "Wireless Wired ".
  std::string connectionType() const;

  // The local ports of the IPv4 TCP sockets that listen (remote address
  // 00000000), in decimal in file order, repeats kept, joined with ","
  // ("22,8080"). A line whose port is not hexadecimal is left out with a
  // warning.
  std::string activePorts() const;

  // Bytes received and sent since the previous call, summed over every
  // interface but lo; [0, 0] at the first call. A sum that fell (an
  // interface reset or gone) gives 0 for this call and is the base of the
  // next. When the counters cannot be read: [0, 0], the base kept.
  std::array<std::int64_t, 2> NetTraffic();

  // Bytes received and sent since the previous call per interface but lo,
  // from an interface's second sample on (no entry before). A counter
  // that fell gives 0 for this call and is the base of the next. The base
  // is the current sample: a vanished interface is forgotten. When the
  // counters cannot be read: no entries, the base kept.
  std::map<std::string, std::array<std::uint64_t, 2>> NetTrafficSeperated();

 private:
  // The received and sent bytes of every interface, from net/dev. A line
  // whose counters are not numbers is left out with a warning.
  Support::Result<std::vector<InterfaceCounters>> interface_counters() const;

  HostSources sources_;
  // NetTraffic: the sums of the previous call, once there was one.
  std::uint64_t old_BytesRecv = 0;
  std::uint64_t old_BytesSent = 0;
  bool first_stat = false;
  // NetTrafficSeperated: the counters of the previous call.
  std::map<std::string, std::uint64_t> TotaloldBytesRecv;
  std::map<std::string, std::uint64_t> TotaloldBytesSent;
  bool firstTime = false;
};

}  // namespace Dispatra
