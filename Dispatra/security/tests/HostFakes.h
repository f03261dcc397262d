#pragma once
// What the security road's tests read the machine through: the /proc
// snapshots beside this file, a fake interface list, fake file-system
// statistics, and host sources made of them with a manual clock.
//
// Snapshots (kernel formats, small): proc/host-a is a board on its wired
// network (eth0, also wlan0 and a container bridge); proc/host-b holds the
// stateful files (stat, diskstats, net/dev) of the same board 3 s later,
// proc/host-c those after eth0 was reset and a disk's counter fell.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FsStats.h"
#include "HostSources.h"
#include "NetIfSource.h"
#include "ProcRoot.h"
#include "support/ManualClock.h"

namespace Dispatra::host_fakes {

inline std::string snapshot(const std::string& name) {
  return std::string(QVX_SOURCE_DIR) + "/Dispatra/security/tests/proc/" + name;
}

// An interface with a 6-byte hardware address ending in `last` (none for 0).
inline SafeRedis::AddressedInterface itf(std::string name, unsigned index, unsigned char last,
                                         std::vector<std::string> addresses = {}) {
  SafeRedis::AddressedInterface i;
  i.name = std::move(name);
  i.index = index;
  if (last != 0) i.hardware_address = std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(last);
  i.addresses = std::move(addresses);
  return i;
}

class FakeNetIfSource final : public NetIfSource {
 public:
  FakeNetIfSource() = default;
  explicit FakeNetIfSource(std::vector<SafeRedis::AddressedInterface> list) : interfaces(std::move(list)) {}
  Support::Result<std::vector<SafeRedis::AddressedInterface>> list() const override {
    if (failure) return Support::Error::failure(*failure);
    return interfaces;
  }
  std::vector<SafeRedis::AddressedInterface> interfaces;
  std::optional<std::string> failure;  // set: list() fails with it
};

// The board of proc/host-a: lo, eth0 (192.168.1.20), wlan0, docker0.
inline std::vector<SafeRedis::AddressedInterface> board_interfaces() {
  return {itf("lo", 1, 0, {"127.0.0.1", "::1"}), itf("eth0", 2, 0xe0, {"192.168.1.20", "fe80::e0"}),
          itf("wlan0", 3, 0xa0, {"192.168.1.21"}), itf("docker0", 4, 0xd0, {"172.17.0.1"})};
}

class FakeFsStats final : public FsStats {
 public:
  Support::Result<FsUsage> working_directory() const override {
    if (failure) return Support::Error::failure(*failure);
    return usage;
  }
  FsUsage usage{1000, 250, 4096};
  std::optional<std::string> failure;
};

// Sources over the folder `proc` with the given fakes and clock. The UDP
// target is unusable, so privateIP walks the fake interfaces.
inline HostSources fake_sources(const std::string& proc, const NetIfSource& interfaces, const FsStats& fs,
                                TestSupport::ManualClock& clock) {
  return HostSources{.proc = ProcRoot(proc), .interfaces = &interfaces, .fs = &fs, .clock = &clock,
                     .udp_target = ""};
}

}  // namespace Dispatra::host_fakes
