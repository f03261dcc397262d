// The device facts of start-up over the board's snapshot and interfaces.
#include <gtest/gtest.h>

#include <fstream>

#include "DeviceFacts.h"
#include "HostFakes.h"

namespace Dispatra {
namespace {

using namespace host_fakes;

TEST(DeviceFacts, TheBoardsFacts) {
  FakeNetIfSource interfaces(board_interfaces());
  FakeFsStats fs;
  TestSupport::ManualClock clock;
  NetworkProbes probes(fake_sources(snapshot("host-a"), interfaces, fs, clock));
  auto mac = probes.deviceMAC_alert();
  ASSERT_TRUE(mac);
  // The MAC is probed first and handed in; keep_device_facts stores it as device_mac and gathers
  // the remaining facts from the same probes.
  auto facts = keep_device_facts(probes, mac.value());
  ASSERT_TRUE(facts) << facts.error().text;
  const DeviceFacts& f = facts.value();
  EXPECT_EQ(f.device_mac, "02:00:00:00:00:e0");
  EXPECT_EQ(f.ip, "192.168.1.20");
  // Interface names are joined by commas without blanks, the form the feed's Ethernet record
  // carries.
  EXPECT_EQ(f.Net_Interfaces, "lo,eth0,wlan0,docker0");
  EXPECT_EQ(f.gatewayIP_sync_msg, "192.168.1.1");
  EXPECT_EQ(f.gatewayMac_sync_msg, "b8:27:eb:00:00:01");
  // The kernel's host name, both times.
  std::string kernel;
  // Read from the running machine, not from the snapshot, so the expected name differs by host and
  // the test needs Linux's /proc.
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), kernel);
  EXPECT_EQ(f.host_name, kernel);
  EXPECT_EQ(f.hostName_sync_msg, kernel);
}

}  // namespace
}  // namespace Dispatra
