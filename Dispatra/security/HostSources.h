#pragma once
// What the host probes read the machine through: each source is the real
// one by default, and a test swaps in its own (a /proc snapshot folder, a
// fake interface list or file-system statistics, a manual clock, a UDP
// target on loopback).

#include <string>

#include "FsStats.h"
#include "NetIfSource.h"
#include "ProcRoot.h"
#include "Support_Core/Clock.h"

namespace Dispatra {

// The address privateIP "connects" its UDP socket to. Any routable address
// serves: connecting a UDP socket sends nothing, it only picks the route
// and so the local address.
inline constexpr const char* kPrivateIpTarget = "8.8.8.8";

struct HostSources {
  ProcRoot proc;
  const NetIfSource* interfaces = &system_interfaces();
  const FsStats* fs = &system_fs_stats();
  Support::Clock* clock = &Support::system_clock();
  // Dotted IPv4 address; port 80.
  std::string udp_target = kPrivateIpTarget;
};

}  // namespace Dispatra
