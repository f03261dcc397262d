// The CPU, memory, disk, model and uptime probes over /proc snapshots, a
// manual clock and fake file-system statistics; memInfo also on the real
// /proc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "HostFakes.h"
#include "SystemProbes.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace host_fakes;

struct SystemBoard {
  FakeNetIfSource interfaces{board_interfaces()};
  FakeFsStats fs;
  TestSupport::ManualClock clock;
  SystemProbes probes_at(const std::string& proc) { return SystemProbes(fake_sources(proc, interfaces, fs, clock)); }
};

TEST(SystemProbes, ModelMemoryAndCpuCountersOfTheSnapshot) {
  SystemBoard board;
  SystemProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.hardwareInfo(), " Raspberry Pi 4 Model B Rev 1.4");

  const auto mem = p.memInfo();
  EXPECT_EQ(mem.at("MemTotal"), 3884376);
  EXPECT_EQ(mem.at("MemAvailable"), 3319880);
  EXPECT_EQ(mem.at("HugePages_Total"), 0);
  EXPECT_EQ(mem.at("Hugepagesize"), 2048);
  EXPECT_EQ(mem.size(), 15u);

  // The aggregate line first, then the four CPUs; no "intr" or "softirq".
  const auto raw = p.getCPURaw("cpu");
  ASSERT_EQ(raw.size(), 50u);
  EXPECT_EQ(std::vector<double>(raw.begin(), raw.begin() + 5),
            (std::vector<double>{10000, 200, 3000, 50000, 400}));
  EXPECT_EQ(raw[10], 2500);
}

TEST(SystemProbes, ModelLinesOfOtherBoards) {
  TestSupport::TempDir dir("probe-model");
  SystemBoard board;
  SystemProbes p = board.probes_at(dir.path().string());
  struct Case {
    const char* cpuinfo;
    const char* model;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: ARMv7 Processor rev 4 (v7l)\n", ""},
      {"system type  : MT7621\nmachine  : Some Router v2\n", " Some Router v2"},
      {"Model\t\t: First\nModel\t\t: Second board\n", " Second board"},
      {"", ""},
  };
  for (const auto& c : cases) {
    dir.write("cpuinfo", c.cpuinfo);
    EXPECT_EQ(p.hardwareInfo(), c.model) << c.cpuinfo;
  }
}

TEST(SystemProbes, CpuShareIsZeroFirstThenTheShareSinceTheLastCall) {
  SystemBoard board;
  SystemProbes p = board.probes_at(snapshot("host-a"));
  auto sums = [](const std::vector<double>& raw) {
    return std::pair{raw[0] + raw[1] + raw[2], raw[3] + raw[4]};
  };
  auto [busy_a, idle_a] = sums(p.getCPURaw("cpu"));
  EXPECT_EQ(p.getCPUPercentage(busy_a, idle_a), 0);
  SystemProbes later = board.probes_at(snapshot("host-b"));
  auto [busy_b, idle_b] = sums(later.getCPURaw("cpu"));
  // host-b is 30 busy and 70 idle ticks on.
  EXPECT_DOUBLE_EQ(p.getCPUPercentage(busy_b, idle_b), 0.3);
  EXPECT_EQ(p.getCPUPercentage(busy_b, idle_b), 0);  // no time passed
}

TEST(SystemProbes, DiskNamesAndCounters) {
  SystemBoard board;
  SystemProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.getDiskNames(),
            (std::vector<std::string>{"ram0", "loop0", "mmcblk0", "mmcblk0p1", "mmcblk0p2"}));
  const auto card = p.getDiskValues("mmcblk0");
  ASSERT_EQ(card.size(), 17u);
  EXPECT_EQ(card[0], 10240);
  EXPECT_EQ(card[9], 23040);
  EXPECT_EQ(p.getDiskValues("sda"), std::vector<double>{0});
}

TEST(SystemProbes, ADiskLineWithACounterThatIsNoNumberIsSkipped) {
  TestSupport::TempDir dir("probe-disk");
  dir.write("diskstats",
            "   8       0 sda 10 0 x1 0 5 0 0 0 0 0 0 0 0 0 0 0 0\n"
            "   8      16 sdb 7 0 56 3 2 0 9 1 0 4 4 0 0 0 0 0 0\n");
  SystemBoard board;
  SystemProbes p = board.probes_at(dir.path().string());
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.getDiskValues("sda"), std::vector<double>{0});
  EXPECT_NE(testing::internal::GetCapturedStdout().find("sda 10 0 x1"), std::string::npos);
  EXPECT_EQ(p.getDiskValues("sdb").size(), 17u);
  EXPECT_EQ(p.getDiskNames(), (std::vector<std::string>{"sda", "sdb"}));
}

TEST(SystemProbes, DiskOperationsAreZeroFirstThenTheIncreaseAndZeroWhereACounterFell) {
  SystemBoard board;
  SystemProbes a = board.probes_at(snapshot("host-a"));
  SystemProbes b = board.probes_at(snapshot("host-b"));
  SystemProbes c = board.probes_at(snapshot("host-c"));
  SystemProbes p = board.probes_at(snapshot("host-a"));
  // The metric feed passes the reads and the writes of one disk.
  auto reads_writes = [](const SystemProbes& at) {
    const auto v = at.getDiskValues("mmcblk0");
    return std::vector<double>{v[0], v[4]};
  };
  EXPECT_EQ(p.getDiskOperations(reads_writes(a)), (std::vector<double>{0, 0}));
  board.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(p.getDiskOperations(reads_writes(b)), (std::vector<double>{14, 9}));
  // host-c: the reads fell to 5 (a reset), the writes went on by 2.
  EXPECT_EQ(p.getDiskOperations(reads_writes(c)), (std::vector<double>{0, 2}));
  EXPECT_EQ(p.getDiskOperations({12, 4531}), (std::vector<double>{7, 0}));  // from the new base
  // More counters than before, and non-finite ones: 0 where there is no difference.
  EXPECT_EQ(p.getDiskOperations({20, 4534, 4}), (std::vector<double>{8, 3, 0}));
  EXPECT_EQ(p.getDiskOperations({HUGE_VAL, 4535, 4}), (std::vector<double>{0, 1, 0}));
}

// Each disk's busy time against its own previous count: a disk that
// restarted its count, went away or is new adds nothing, so the sum never
// falls and no utilisation comes out below 0.
TEST(SystemProbes, DiskBusyTimeRisesByEachDisksOwnIncrease) {
  SystemBoard board;
  SystemProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23076}, {"sda", 500}}), std::nullopt);
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23112}, {"sda", 540}}), 76.0);
  // sda restarted at 10 while mmcblk0 went on by 4; then sda counts from 10.
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23116}, {"sda", 10}}), 4.0);
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23116}, {"sda", 15}}), 5.0);
  // sda gone, sdb new: only mmcblk0's increase; sdb counts from the next.
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23120}, {"sdb", 9000}}), 4.0);
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", 23120}, {"sdb", 9001}}), 1.0);
  EXPECT_EQ(p.getDiskBusyIncrease({{"mmcblk0", HUGE_VAL}, {"sdb", 9002}}), 1.0);
  EXPECT_EQ(p.getDiskBusyIncrease({}), 0.0);
}

TEST(SystemProbes, DiskSpaceUsageOrNothingWhenTheStatisticsFail) {
  SystemBoard board;
  SystemProbes p = board.probes_at(snapshot("host-a"));
  board.fs.usage = {1000, 250, 4096};
  EXPECT_EQ(p.diskSpaceUsage(), "75.00");
  board.fs.usage = {3, 2, 512};
  EXPECT_EQ(p.diskSpaceUsage(), "33.33");
  board.fs.usage = {0, 0, 4096};
  EXPECT_EQ(p.diskSpaceUsage(), "");  // no "NaN" that would read as a down sample
  board.fs.failure = "statvfs: Input/output error";
  EXPECT_EQ(p.diskSpaceUsage(), "");
  // The real statistics of the working directory give a percentage.
  SystemProbes real;
  const std::string usage = real.diskSpaceUsage();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.size() - usage.find('.'), 3u) << usage;
}

TEST(SystemProbes, UptimeInWholeDays) {
  SystemBoard board;
  EXPECT_EQ(board.probes_at(snapshot("host-a")).uptime(), 2);  // 200000.55 s
  TestSupport::TempDir dir("probe-uptime");
  SystemProbes p = board.probes_at(dir.path().string());
  EXPECT_EQ(p.uptime(), 0);  // no file
  struct Case {
    const char* text;
    std::int64_t days;
  } cases[] = {{"86399.99 10.00\n", 0}, {"86400.00 10.00\n", 1}, {"1e300 1\n", 0}, {"up 1\n", 0},
               {"", 0},                 {"5 1\n864000 1\n", 10}};
  for (const auto& c : cases) {
    dir.write("uptime", c.text);
    EXPECT_EQ(p.uptime(), c.days) << c.text;
  }
}

// Whole days of the machine's own uptime file, read here apart from the
// probe; -1 when it gives no number of seconds.
std::int64_t days_up() {
  std::ifstream in("/proc/uptime");
  double seconds = -1;
  if (!(in >> seconds) || seconds < 0) return -1;
  return static_cast<std::int64_t>(seconds / 86400);
}

TEST(SystemProbesRealMachine, MemInfoHasTheTotal) {
  SystemProbes real;
  EXPECT_GT(real.memInfo()["MemTotal"], 0);
  EXPECT_FALSE(real.getCPURaw("cpu").empty());
}

TEST(SystemProbesRealMachine, UptimeIsTheWholeDaysOfTheMachinesUptimeFile) {
  SystemProbes real;
  // A day may begin between the reads.
  const std::int64_t before = days_up();
  const std::int64_t days = real.uptime();
  const std::int64_t after = days_up();
  ASSERT_GE(before, 0) << "/proc/uptime gives no number of seconds";
  EXPECT_GE(days, before);
  EXPECT_LE(days, after);
}

}  // namespace
}  // namespace Dispatra
