// The metric and traffic feeds over a /proc folder whose files the tests
// replace between cycles, fake interfaces and file-system statistics, a
// manual clock, and a real output server for the threshold keys and the
// messages on Security_Sync_JSON and QVXAlert_JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "HostFakes.h"
#include "MetricRecords.h"
#include "SensorRig.h"
#include "SyncFeeds.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;
using namespace sensor_rig;
using namespace host_fakes;

const std::string kSyncDefid = "Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=";

// Reads the whole file through its stream buffer, so line ends and spacing stay as they are. A
// path that cannot be opened gives an empty string and no error, so a wrong snapshot name shows up
// only later, as odd figures.
std::string file_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// net/dev with the given received and sent bytes of eth0 (the other
// interfaces as in the snapshot).
std::string net_dev(std::uint64_t eth0_received, std::uint64_t eth0_sent) {
  // The feed reads these lines by column: after the interface name come eight receive columns and
  // eight transmit columns, so the received bytes are the first number and the sent bytes the
  // ninth. Both are running totals, so a test has to pass the old total plus the new traffic.
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "    lo:  902114    8012    0    0    0     0          0         0   902114    8012    0    0    0     0  "
         "     0          0\n"
         "  eth0: " + std::to_string(eth0_received) + "   61092    0    0    0     0          0         0  " +
         std::to_string(eth0_sent) + "   29011    0    0    0     0       0          0\n"
         " wlan0:  120455     880    0    0    0     0          0         0    45012     402    0    0    0     0  "
         "     0          0\n"
         "docker0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0 "
         "      0          0\n";
}

// mmcblk0 with the given reads, writes and busy milliseconds; its
// partitions, a loop and a RAM device stay still.
std::string diskstats(int reads, int writes, int busy_ms) {
  // After the device name the first number is the reads completed, the fifth the writes completed
  // and the tenth the milliseconds spent busy. These are running totals as well; the fixed numbers
  // between them only keep the line at its full length.
  return "   1       0 ram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
         "   7       0 loop0 52 0 2162 31 0 0 0 0 0 48 31 0 0 0 0 0 0\n"
         " 179       0 mmcblk0 " + std::to_string(reads) + " 3310 812246 9804 " + std::to_string(writes) +
         " 5230 385808 31452 0 " + std::to_string(busy_ms) + " 41256 0 0 0 0 1210 3480\n"
         " 179       1 mmcblk0p1 312 1280 12462 268 2 0 2 3 0 236 271 0 0 0 0 0 0\n"
         " 179       2 mmcblk0p2 9890 2030 797568 9510 4518 5230 385806 31449 0 22810 40959 0 0 0 0 0 0\n";
}

// Both feeds with what they need, built over one rig. The feeds keep pointers to members and a
// callback that holds this object's address, so a Feeds must stay where it was built and is not to
// be copied or moved.
struct Feeds {
  // The body runs after the members are built, so the probes and feeds are constructed before
  // these files are written; the first cycle then finds the host-a snapshot. With pauses set, each
  // sensor evaluation sleeps 5 s on the manual clock.
  explicit Feeds(bool pauses = false) : rig(pauses) {
    for (const char* f : {"stat", "meminfo", "diskstats", "uptime", "net/dev"}) {
      proc.write(f, file_of(snapshot("host-a") + "/" + f));
    }
  }
  // Called once for each feed while the members are being initialised. Both contexts point to the
  // same thresholds, sensors and clock, and the clock is also the sleeper, so a pause in a cycle
  // moves the time that the feed measures. The network flag is read through a callback, so a test
  // can change it after construction.
  FeedContext context() {
    return FeedContext{.device_id = kLibrary,
                       .host_name = "board",
                       .gateway_mac = "02:00:00:00:00:01",
                       .latitude = 52.5,
                       .longitude = -1.25,
                       .location_name = "Hall 3",
                       .network = [this] { return rig.network; },
                       .output = &rig.output,
                       .route = &route,
                       .sensors = &rig.sensors,
                       .thresholds = &thresholds,
                       .clock = &rig.clock,
                       .sleeper = &rig.clock,
                       .console = nullptr};
  }
  // Writes straight to the server, past the feeds, as an outside client would; a feed sees the
  // value at its next read_overrides.
  void set(const std::string& key, const std::string& value) { (void)rig.server.command({"SET", key, value}); }

  // The member order matters: rig comes first because the members below take its clock and output,
  // and members are destroyed in reverse, so it outlives them.
  Rig rig;
  TestSupport::TempDir proc{"feeds-proc"};
  FakeNetIfSource interfaces{board_interfaces()};
  FakeFsStats fs;  // 75.00 % used
  // Shared by both feeds, whereas only the traffic feed gets the network probes. The probes
  // remember the last sample to form differences, so a fresh Feeds starts without a previous one.
  SystemProbes system{fake_sources(proc.path().string(), interfaces, fs, rig.clock)};
  NetworkProbes network{fake_sources(proc.path().string(), interfaces, fs, rig.clock)};
  SecurityOutput route{SecurityOutputContext{.output = &rig.output,
                                             .mode = [] { return 0; },
                                             .limits = {},
                                             .clock = &rig.clock,
                                             .root = rig.root.path().string() + "/",
                                             .console = nullptr,
                                             .write_notes = {}}};
  Thresholds thresholds;
  // The feeds come last because context() hands out the addresses of route and thresholds, and the
  // probes must be built before they are passed in.
  MetricFeed metric{context(), system};
  TrafficFeed traffic{context(), system, network};
};

// One record as the feeds write it, with the fields that vary.
std::string record(const std::string& at, const std::string& id, const std::string& name,
                   const std::string& values, const std::string& temps = R"("temp_1":0,"temp_2":0)") {
  // The tests compare this as text, so the field order and number format count too. The
  // machine_usage_time of 2 comes from the host-a uptime of 200000.55 s, which is 2 whole days of
  // 86400 s.
  return R"({"device_id":")" + kLibrary + R"(","edge_datetime":")" + at +
         R"(","host_device_id":"board","gateway_id":"02:00:00:00:00:01","use_case_id":"security","sensor_id":")" +
         id + R"(","sensor_name":")" + name + R"(","latitude":52.5,"longitude":-1.25,"unix_time":null,)"
         R"("time_span":null,)" + values + R"(,"machine_usage_time":2,)" + temps +
         R"(,"temp_3":"","temp_4":0,"location_name":"Hall 3","device_os":"linux","group_id":1,)"
         R"("group_name":"Monitoring","rank":1})";
}

std::string bounds(const std::string& upper, const std::string& value, const std::string& lower) {
  // The outer two fields carry a pair of figures in some records: reads above and writes below for
  // the disk operations, sent above and received below for traffic. The arguments are text so that
  // the expected digits are exact.
  return R"("upper_bound":)" + upper + R"(,"normalized_value":)" + value + R"(,"lower_bound":)" + lower;
}

std::string envelope(const std::string& records) {
  // The form used while the rig's network flag is false; with the flag set, the same object is
  // nested under "data". Several records are passed in already joined by commas.
  return R"({"apikey":null,"feedid":null,"identifier":{"device_id":")" + kLibrary +
         R"("},"channel_definition_id":")" + kSyncDefid + R"(","feed":[)" + records + "]}";
}

TEST(MetricFeed, RecordsOfTwoCyclesAndTheUtilisationCap) {
  Feeds f;
  const std::string first = f.metric.quorVexPayload_batch0();
  const std::string at1 = "2026-12-14T09:05:07.042Z";
  // The first cycle has no previous sample: every difference is 0.
  EXPECT_EQ(first, envelope(record(at1, "xCPU", "CPU", bounds("0", "0", "0")) + "," +
                            record(at1, "xRAM", "RAM", bounds("0", "10.51350332717533", "0")) + "," +
                            record(at1, "xDisk_Read_Write", "Disk_Read_Write", bounds("0", "0", "0")) + "," +
                            record(at1, "xDisk_Utilization", "Disk_Utilization", bounds("0", "0", "0"))));

  // 30 busy and 70 idle ticks; whole-disk reads +14, writes +9 (the
  // partitions' own counters are already in them); 36 ms busy in 3.6 s.
  f.proc.write("stat", file_of(snapshot("host-b") + "/stat"));
  // The busy time goes from 23040 to 23076 ms, and 36 of 3600 ms is 1 %. The meminfo file is not
  // replaced, so the RAM figure must come out the same as in the first cycle.
  f.proc.write("diskstats", file_of(snapshot("host-b") + "/diskstats"));
  f.rig.clock.advance(3600ms);
  const std::string second = f.metric.quorVexPayload_batch0();
  const std::string at2 = "2026-12-14T09:05:10.642Z";
  EXPECT_EQ(second, envelope(record(at2, "xCPU", "CPU", bounds("0", "30", "0")) + "," +
                             record(at2, "xRAM", "RAM", bounds("0", "10.51350332717533", "0")) + "," +
                             record(at2, "xDisk_Read_Write", "Disk_Read_Write", bounds("14", "0", "9")) + "," +
                             record(at2, "xDisk_Utilization", "Disk_Utilization", bounds("0", "1", "0"))));

  // 5 s busy in 1 s: capped. Then a busy time that fell (the disk restarted
  // its count): 0, not below; the next cycle counts from the new base.
  auto utilisation = [](const std::string& at, const std::string& value) {
    // The disk utilisation record is the last in the feed, so the closing brackets after it let
    // ends_with compare that whole record and leave the others out.
    return record(at, "xDisk_Utilization", "Disk_Utilization", bounds("0", value, "0")) + "]}";
  };
  // 10254 reads, 4529 writes and 23076 ms are the host-b totals, so only the busy time moves: 5000
  // ms in 1000 ms would be 500 %.
  f.proc.write("diskstats", diskstats(10254, 4529, 23076 + 5000));
  f.rig.clock.advance(1s);
  const std::string capped = f.metric.quorVexPayload_batch0();
  EXPECT_TRUE(capped.ends_with(utilisation("2026-12-14T09:05:11.642Z", "100"))) << capped;
  // The total falls from 28076 to 100 ms. That 100 becomes the base for the next cycle, where 350
  // - 100 = 250 ms in 1 s gives 25 %.
  f.proc.write("diskstats", diskstats(10254, 4529, 100));
  f.rig.clock.advance(1s);
  const std::string reset = f.metric.quorVexPayload_batch0();
  EXPECT_TRUE(reset.ends_with(utilisation("2026-12-14T09:05:12.642Z", "0"))) << reset;
  f.proc.write("diskstats", diskstats(10254, 4529, 100 + 250));
  f.rig.clock.advance(1s);
  const std::string after = f.metric.quorVexPayload_batch0();
  EXPECT_TRUE(after.ends_with(utilisation("2026-12-14T09:05:13.642Z", "25"))) << after;

  // Each message left on Security_Sync_JSON as returned.
  ASSERT_GE(f.rig.sync_listener.wait_for([](const std::string&) { return true; }, 4, 20s), 0);
  // The messages reach the listener through the server, so they can be read only after the wait
  // above; they are then in the order of the cycles.
  EXPECT_EQ(f.rig.sync_listener.messages()[0], first);
  EXPECT_EQ(f.rig.sync_listener.messages()[1], second);
  EXPECT_TRUE(f.rig.stops.empty());
}

TEST(MetricFeed, MemoryLoadTakesEachTermOffOnceAndHasNoValueWithoutATotal) {
  // 1000 - 100 - 50 - 50 - 300 leaves 500, so 50 %. Shmem must not change the result: adding its
  // 200 back would give 70 %.
  EXPECT_DOUBLE_EQ(memory_load({{"MemTotal", 1000}, {"MemFree", 100}, {"Buffers", 50}, {"SReclaimable", 50},
                                {"Cached", 300}, {"Shmem", 200}})
                       .value,
                   50);
  // Missing fields count 0.
  EXPECT_DOUBLE_EQ(memory_load({{"MemTotal", 1000}, {"MemFree", 250}}).value, 75);
  // Without a total there is nothing to divide by. The value is 0, and the undefined flag is what
  // tells this apart from a real load of 0 %.
  const Figure none = memory_load({{"MemFree", 250}});
  EXPECT_EQ(none.value, 0);
  EXPECT_TRUE(none.undefined);
}

TEST(MetricFeed, UtilisationStaysWithin0And100) {
  struct Case {
    double busy_ms, elapsed_ms, value;
    bool undefined;
  };
  // Values outside the range are clamped and still count as defined, even a hugely negative one.
  // Only an elapsed time of 0 or a busy time that is not a number makes the figure undefined, and
  // its value is then 0.
  for (const Case& c : std::vector<Case>{{36, 3600, 1, false},
                                         {5000, 1000, 100, false},
                                         {-5, 1000, 0, false},
                                         {-1e300, 1000, 0, false},
                                         {0, 1000, 0, false},
                                         {10, 0, 0, true},
                                         {std::nan(""), 1000, 0, true}}) {
    const Figure f = disk_utilisation(c.busy_ms, c.elapsed_ms);
    EXPECT_EQ(f.value, c.value) << c.busy_ms << " / " << c.elapsed_ms;
    EXPECT_EQ(f.undefined, c.undefined) << c.busy_ms << " / " << c.elapsed_ms;
  }
}

TEST(MetricFeed, WholeDisksOnly) {
  // A digit at the end does not decide it: sda1 and mmcblk0p1 are partitions, while mmcblk0,
  // nvme0n1, dm-0 and md127 count as whole disks. Counting a partition beside its disk would add
  // the same operations twice.
  const std::vector<std::string> names = {"ram0", "zram0", "loop0", "mmcblk0", "mmcblk0p1", "sda", "sda1",
                                          "sdb", "nvme0n1", "nvme0n1p2", "dm-0", "md127"};
  std::vector<std::string> whole;
  for (const auto& n : names) {
    if (whole_disk(n, names)) whole.push_back(n);
  }
  EXPECT_EQ(whole, (std::vector<std::string>{"mmcblk0", "sda", "sdb", "nvme0n1", "dm-0", "md127"}));
}

TEST(MetricFeed, ThresholdKeys) {
  Feeds f;
  struct Case {
    std::optional<std::string> value;  // nullopt: the key is missing
    // The cases build on each other: the first moves the threshold from 50 to 80, and the next
    // five must leave that 80 alone. Only whole numbers above 0 are taken; a leading plus sign is
    // allowed, a leading space or a fraction is not.
    double threshold;
  } cases[] = {{"80", 80}, {"0", 80}, {"-5", 80}, {std::nullopt, 80}, {"8.5", 80}, {" 90", 80}, {"+70", 70}};
  f.thresholds.CPU_Threshold = 50;
  for (const Case& c : cases) {
    if (c.value) {
      f.set("Sensors-CPU", *c.value);
    } else {
      (void)f.rig.server.command({"DEL", "Sensors-CPU"});
    }
    f.metric.read_overrides();
    EXPECT_EQ(f.thresholds.CPU_Threshold, c.threshold) << c.value.value_or("<missing>");
  }
  // Each key sets its own threshold; the traffic keys are the traffic feed's.
  f.set("Sensors-RAM", "61");
  f.set("Sensors-DiskUtil", "62");
  f.set("Sensors-DiskUsage", "63");
  f.set("Sensors-NetworkUpload", "4");
  f.set("Sensors-NetworkDownload", "5");
  f.metric.read_overrides();
  EXPECT_EQ(f.thresholds.MEM_Threshold, 61);
  EXPECT_EQ(f.thresholds.Disk_Util_Threshold, 62);
  EXPECT_EQ(f.thresholds.DiskSpace_Threshold, 63);
  // Still 0 although Sensors-NetworkUpload already holds 4 on the server, which shows that the
  // metric feed does not read the traffic keys.
  EXPECT_EQ(f.thresholds.TrafficUpload_Threshold, 0);
  f.traffic.read_overrides();
  EXPECT_EQ(f.thresholds.TrafficUpload_Threshold, 4);
  EXPECT_EQ(f.thresholds.TrafficDownload_Threshold, 5);
  EXPECT_TRUE(f.rig.stops.empty());

  // A key of another type, or a value beyond the bound, is a bad value:
  // the threshold stays and the feed goes on.
  f.thresholds.CPU_Threshold = 50;
  (void)f.rig.server.command({"DEL", "Sensors-CPU"});
  (void)f.rig.server.command({"RPUSH", "Sensors-CPU", "80"});
  // Read twice, so that the second call shows the feed still works after the reply for a key of
  // the wrong type.
  f.metric.read_overrides();
  f.metric.read_overrides();
  EXPECT_EQ(f.thresholds.CPU_Threshold, 50);
  (void)f.rig.server.command({"DEL", "Sensors-CPU"});
  // One byte longer than the bound: a 7 followed by kMaxOverrideBytes zeros. Its digits alone
  // would pass as a number, so it is the length that rules it out.
  f.set("Sensors-CPU", "7" + std::string(kMaxOverrideBytes, '0'));
  f.metric.read_overrides();
  EXPECT_EQ(f.thresholds.CPU_Threshold, 50);
  (void)f.rig.server.command({"DEL", "Sensors-CPU"});
  EXPECT_TRUE(f.rig.stops.empty());

  // A server that stays away for the client's time-out: the stop.
  f.rig.server.stop();
  f.metric.read_overrides();
  // One stop for each of the four keys this feed reads, with the CPU key first: a failed read does
  // not keep the following keys from being tried.
  ASSERT_EQ(f.rig.stops.size(), 4u);
  // Only the start of the text is compared, since what follows the colon is the reason for the
  // failure.
  EXPECT_EQ(f.rig.stops[0].rfind("Failed to check the threshold key Sensors-CPU: ", 0), 0u) << f.rig.stops[0];
}

TEST(MetricFeed, SensorsInTheirOrderWithTheirThresholds) {
  Feeds f(true);  // each evaluation pauses 5 s
  // The limits are chosen so that only the CPU can cross: memory stands at about 10.5 % against
  // 99, and the disk space at 75.00 % against 80. The first cycle has a CPU share of 0, so the
  // crossing comes in the second.
  f.thresholds = thresholds_from({.Cpu_percentage = 20,
                                  .Memory_percentage = 99,
                                  .DiskUtilization_percentage = 99,
                                  .DiskUsage_percentage = 80,
                                  .NetworkTrafficUpload_MB_per_sec = 0,
                                  .NetworkTrafficDownload_MB_per_sec = 0});
  (void)f.metric.quorVexPayload_batch0();
  f.proc.write("stat", file_of(snapshot("host-b") + "/stat"));
  (void)f.metric.quorVexPayload_batch0();
  // CPU at 30.00 crosses 20; the others stay below theirs.
  const auto got = f.rig.alerts_after(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("sensor_id":"CPULoad")"), std::string::npos);
  EXPECT_NE(got[0].find(R"("text_value":"30.00 % (CPU usage) is above the set threshold of 20.00 %")"),
            std::string::npos);
  // One evaluation after the other, 5 s apart, in this order.
  std::vector<std::chrono::steady_clock::time_point> scans;
  for (const char* s : {"DiskLoad", "MemoryLoad", "CPULoad", "DiskSpaceUsage"}) {
    const SensorEntry e = f.rig.sensors.entry(kLibrary, s);
    EXPECT_EQ(e.scan_count, 2) << s;
    EXPECT_EQ(e.up_count + e.down_count, 2) << s;  // every one had a threshold
    scans.push_back(e.last_scan_at.value());
  }
  // The scan times are those of the second cycle. Differences of exactly 5 s in the order of the
  // list above prove both the sequence and that no two evaluations overlap.
  for (std::size_t i = 1; i < scans.size(); ++i) EXPECT_EQ(scans[i] - scans[i - 1], 5s);
  EXPECT_EQ(f.rig.sensors.entry(kLibrary, "TrafficUpload").scan_count, 0);
}

TEST(MetricFeed, ThePeriodPausesWhatIsLeftOfIt) {
  for (double period : {30000.0, 10000.0, 0.0, -5.0}) {
    Feeds f(true);
    std::stop_source stop;
    // The routine loops until the token asks it to stop, so it needs its own thread. The stop is
    // requested only after the first message, and the sleeps are read only after the join, when
    // the thread no longer adds to them.
    std::jthread task([&] { f.metric.Routine_Security_Sync(period, stop.get_token()); });
    ASSERT_GE(f.rig.sync_listener.wait_for([](const std::string&) { return true; }, 1, 20s), 0);
    stop.request_stop();
    task.join();
    // Four evaluations of 5 s each, then the rest of the period.
    const auto sleeps = f.rig.clock.sleeps();
    ASSERT_GE(sleeps.size(), 5u);
    // Index 4 is the sleep after the four evaluations. They use 20 s, so a period of 30 s leaves
    // 10 s; the other three periods are already used up by then, and the fifth sleep is 5 s.
    EXPECT_EQ(sleeps[4], period == 30000 ? std::chrono::nanoseconds(10s) : std::chrono::nanoseconds(5s))
        << period;
  }
}

TEST(TrafficFeed, RatesOverTheMeasuredTimeAndTheMovingInterfaces) {
  Feeds f;
  f.proc.write("net/dev", net_dev(52013877, 3911244));
  const std::string first = f.traffic.cycle();
  const std::string at1 = "2026-12-14T09:05:07.042Z";
  EXPECT_EQ(first, envelope(record(at1, "xNetwork", "Network", bounds("0", "0", "0"))));

  // 6 MiB sent and 3 MiB received over 3 s; wlan0 and docker0 are quiet.
  f.proc.write("net/dev", net_dev(52013877 + 3145728, 3911244 + 6291456));
  f.rig.clock.advance(3s);
  const std::string second = f.traffic.cycle();
  const std::string at2 = "2026-12-14T09:05:10.042Z";
  EXPECT_EQ(second, envelope(record(at2, "xNetwork", "Network", bounds("2", "0", "1")) + "," +
                             record(at2, "xInterface", "eth0", bounds("6", "0", "3"),
                                    R"("temp_1":0.6,"temp_2":0.3)")));

  // The same bytes over a late cycle of 10 s.
  f.proc.write("net/dev", net_dev(52013877 + 2 * 3145728, 3911244 + 2 * 6291456));
  f.rig.clock.advance(10s);
  const std::string late = f.traffic.cycle();
  EXPECT_NE(late.find(R"("sensor_name":"Network","latitude":52.5,"longitude":-1.25,"unix_time":null,)"
                      R"("time_span":null,"upper_bound":0.6,"normalized_value":0,"lower_bound":0.3)"),
            std::string::npos)
      << late;

  // Counters reset: no traffic, no interface.
  f.proc.write("net/dev", net_dev(1000, 1000));
  f.rig.clock.advance(3s);
  const std::string reset = f.traffic.cycle();
  EXPECT_EQ(reset, envelope(record("2026-12-14T09:05:23.042Z", "xNetwork", "Network", bounds("0", "0", "0"))));

  // An interface that sent 20 GiB in a cycle: its share is capped.
  EXPECT_EQ(interface_share(20480), 100);
  ASSERT_GE(f.rig.sync_listener.wait_for([](const std::string&) { return true; }, 3, 20s), 0);
  EXPECT_EQ(f.rig.sync_listener.messages()[1], second);
}

TEST(TrafficFeed, UploadCrossingItsThresholdAndTheNetworkEnvelope) {
  Feeds f;
  f.thresholds.TrafficUpload_Threshold = 1;
  f.thresholds.TrafficDownload_Threshold = 5;
  f.rig.network = true;
  f.proc.write("net/dev", net_dev(52013877, 3911244));
  (void)f.traffic.cycle();
  // Only the sent bytes grow, by 6 MiB in 3 s, so the upload of 2.00 crosses its limit of 1 while
  // the download stays at 0, below its limit of 5. That is why exactly one alert is expected.
  f.proc.write("net/dev", net_dev(52013877, 3911244 + 6291456));
  f.rig.clock.advance(3s);
  const std::string msg = f.traffic.cycle();
  EXPECT_EQ(msg.rfind(R"({"deviceId":")" + kLibrary + R"(","data":{"apikey":null,"feedid":null,)"
                      R"("identifier":{"device_id":")" + kLibrary + R"("},"channel_definition_id":")" +
                          kSyncDefid + R"(","feed":[{)",
                      0),
            0u)
      << msg;
  // The four characters close the last record, the feed list, the inner envelope and the outer
  // object, in that order.
  EXPECT_EQ(msg.substr(msg.size() - 4), "}]}}");
  const auto got = f.rig.alerts_after(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("text_value":"2.00 MB/S (Traffic Upload) is above the set threshold of 1.00 MB/S")"),
            std::string::npos);
  // The download is evaluated in both cycles, including the first one, which has no previous
  // sample and so a rate of 0.
  EXPECT_EQ(f.rig.sensors.entry(kLibrary, "TrafficDownload").up_count, 2);
}

TEST(TrafficFeed, CyclesComeEveryThreeSecondsUnlessTheyTakeLonger) {
  // Without pauses the evaluations take no time on the manual clock, so the full 3 s are left to
  // sleep. With them, two evaluations use 10 s, more than the period, and nothing is left.
  for (bool pauses : {false, true}) {
    Feeds f(pauses);
    std::stop_source stop;
    std::jthread task([&] { f.traffic.quorVexPayload_traffic(stop.get_token()); });
    ASSERT_GE(f.rig.sync_listener.wait_for([](const std::string&) { return true; }, 1, 20s), 0);
    stop.request_stop();
    task.join();
    const auto sleeps = f.rig.clock.sleeps();
    ASSERT_FALSE(sleeps.empty());
    if (pauses) {
      // Two evaluations of 5 s and no pause of the feed's own.
      for (auto s : sleeps) EXPECT_EQ(s, std::chrono::nanoseconds(5s));
    } else {
      EXPECT_EQ(sleeps[0], std::chrono::nanoseconds(3s));
    }
  }
}

}  // namespace
}  // namespace Dispatra
