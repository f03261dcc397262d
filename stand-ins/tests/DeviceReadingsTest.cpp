// The device readings of the sensors stand-in: the proc files' texts as the
// kernel writes them, and the built-in channel table.

#include <gtest/gtest.h>

#include "../DeviceReadings.h"

namespace {
using namespace StandIn;

TEST(DeviceReadings, ParsesTheProcFiles) {
  auto cpu = parse_cpu_times("cpu  100 5 50 800 40 0 5 0 0 0\ncpu0 50 2 25 400 20 0 3 0 0 0\n");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->total, 1000u);
  EXPECT_EQ(cpu->busy, 160u);  // all but idle and iowait
  EXPECT_FALSE(parse_cpu_times("intr 1 2 3\n"));
  EXPECT_FALSE(parse_cpu_times("cpu 1 x 3 4 5\n"));

  auto mem = parse_memory_used("MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:   250 kB\n");
  ASSERT_TRUE(mem);
  EXPECT_DOUBLE_EQ(*mem, 0.75);
  EXPECT_FALSE(parse_memory_used("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
  EXPECT_FALSE(parse_memory_used("MemFree: 5 kB\n"));

  // Whole disks only; the largest I/O time.
  auto disk = parse_disk_busy_ms(
      "   8       0 sda 1 2 3 4 5 6 7 8 9 300 11\n"
      "   8       1 sda1 1 2 3 4 5 6 7 8 9 900 11\n"
      " 259       0 nvme0n1 1 2 3 4 5 6 7 8 9 700 11\n"
      " 259       1 nvme0n1p1 1 2 3 4 5 6 7 8 9 800 11\n"
      " 179       0 mmcblk0 1 2 3 4 5 6 7 8 9 200 11\n"
      "   7       0 loop0 1 2 3 4 5 6 7 8 9 5000 11\n");
  ASSERT_TRUE(disk);
  EXPECT_EQ(*disk, 700u);
  EXPECT_FALSE(parse_disk_busy_ms("   7       0 loop0 1 2 3 4 5 6 7 8 9 5000 11\n"));

  auto net = parse_net_bytes(
      "Inter-|   Receive                            |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo: 5000 10 0 0 0 0 0 0 5000 10 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 300 5 0 0 0 0 0 0\n"
      " wlan0: 24 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->received, 1024u);
  EXPECT_EQ(net->sent, 306u);
}

// Every channel of the learning engine's security table has a value, in
// range, from the first reading on; other names have none.
TEST(DeviceReadings, GiveEveryBuiltInChannelAValueInRange) {
  DeviceReadings d;
  const auto t0 = std::chrono::steady_clock::now();
  d.take(t0);
  d.take(t0 + std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    const std::string name = (i < 14 ? "security_" : "monitoring_") + std::to_string(i);
    auto v = d.value(name);
    ASSERT_TRUE(v) << name;
    EXPECT_GE(*v, 0.0) << name;
    if (i != 17 && i != 18) {
      EXPECT_LE(*v, 1.0) << name;
    }
  }
  EXPECT_GT(*d.value("monitoring_15"), 0.0);  // some memory is always in use
  for (const char* other : {"security_14", "monitoring_13", "monitoring_20", "BearingTemp", "security_x", ""}) {
    EXPECT_FALSE(d.value(other)) << other;
  }
}

}  // namespace
