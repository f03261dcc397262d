// The built output program with -security while its output server (here
// also the bus, at 127.0.0.1:5005) is killed and started again in the
// middle of the run: the program meets the outage in a publish or a key
// read, tries again every second, and goes on publishing once the server
// is back, in continuous mode and in storage mode, where the window stored
// before the outage is sent whole once an alert asks for it, also when the
// alert is raised while the server takes no keys. The sensor evaluations
// pause 5 s each for real, so a run takes some 40 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_outage_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Coding = TestSupport::BusListener::Coding;

const char* kApiKey = "security-it-api-key-0123456789abcdef";
const char* kLost = "Lost the output server 127.0.0.1:5005";

std::string config(int mode, int disk_usage_percentage = 0) {
  nlohmann::json c = nlohmann::json::parse(R"({
    "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
    "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
                "Mode_Continuous": {"Sync_freq": 1000, "Max_async_freq": 500},
                "Mode_Storage": {"Max_Rows": 100, "Max_Secs": 3600, "Post_Event_Send_Time_secs": 3600}},
    "Monitoring_Alert_Threshold": {"Cpu_percentage": 0, "Memory_percentage": 0, "DiskUtilization_percentage": 0,
                                   "DiskUsage_percentage": 0, "NetworkTrafficUpload_MB_per_sec": 0,
                                   "NetworkTrafficDownload_MB_per_sec": 0}
  })");
  c["Outlane"]["Mode"] = mode;
  c["Monitoring_Alert_Threshold"]["DiskUsage_percentage"] = disk_usage_percentage;
  return c.dump();
}

// How many feed messages a sync message holds: each traffic message has one
// xNetwork record, each metric message one xCPU.
long feed_messages_in(const std::string& text) {
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("feed") || !msg["feed"].is_array()) return 0;
  long n = 0;
  for (const auto& r : msg["feed"]) {
    const std::string id = r.is_object() ? r.value("sensor_id", "") : "";
    n += id == "xNetwork" || id == "xCPU" ? 1 : 0;
  }
  return n;
}

class SecurityOutage : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "data/logs");
    fs::create_directories(root.path() / "data/models");
    std::ofstream(root.path() / "config/config.json") << config(storage() ? 1 : 0);
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values("QUORVEX_580", SafeRedis::deviceMAC(), kApiKey);
    SafeRedis::Switches().reset_to_defaults();
  }
  bool storage() const { return GetParam(); }
  TestSupport::ProgramRunner start() {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-crypto", "QUORVEX_580", "-security"};
    options.cwd = root.path();
    return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  }
  std::vector<std::string> stored() const {
    std::ifstream in(root.path() / "data/models/securityData");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(',') + 1));
    return out;
  }
  long stored_feed_messages() const {
    long n = 0;
    for (const std::string& m : stored()) n += feed_messages_in(m);
    return n;
  }

  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"security-outage"};
  SafeRedis::RedisClient client{server.address()};
};

TEST_P(SecurityOutage, AKilledOutputServerIsWaitedForAndPublishingGoesOn) {
  TestSupport::BusListener sync(client, "Security_Sync_JSON", Coding::Plain);
  auto run = start();
  ASSERT_TRUE(server.wait_for_subscribers("Analytics")) << run.output() << run.errors();
  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.95},{"GroupId":2,"HealthScore":0.95}])",
                     SafeRedis::Custom_encrypt);
  // Publishing (continuous mode) or storing (storage mode) is under way.
  if (storage()) {
    ASSERT_TRUE(TestSupport::wait_for([&] { return stored().size() >= 2; }, 90s)) << run.output();
  } else {
    ASSERT_GE(sync.wait_for([](const std::string&) { return true; }, 0, 90s), 0) << run.output();
  }
  const std::size_t before = sync.count();
  const long stored_before = stored_feed_messages();

  // Killed between two publishes: the program meets the outage within a
  // feed cycle, and the server stays away 3 s more.
  server.kill();
  ASSERT_TRUE(run.wait_for_output(kLost, 60s)) << run.output() << run.errors();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  server.start();
  ASSERT_TRUE(run.wait_for_output("The output server 127.0.0.1:5005 answers again", 30s))
      << run.output() << run.errors();

  if (storage()) {
    // Nothing stored before the outage is lost: an alert's trigger sends
    // the whole window, those lines and the later ones.
    ASSERT_TRUE(TestSupport::wait_for([&] { return stored_feed_messages() > stored_before; }, 90s))
        << run.output();
    // This process's own connection died with the server too.
    (void)client.ping();
    ASSERT_TRUE(client.set("QVX", "yes"));  // pass-through: as the wrapper writes it
    const long merged = sync.wait_for([](const std::string&) { return true; }, before, 90s);
    ASSERT_GE(merged, 0) << "QVX: " << server.command({"GET", "QVX"}) << " stored " << stored().size() << "\n"
                         << run.output() << run.errors();
    EXPECT_GE(feed_messages_in(sync.messages()[static_cast<std::size_t>(merged)]), stored_before + 1);
  } else {
    // Publishing goes on.
    EXPECT_GE(sync.wait_for([](const std::string&) { return true; }, before, 90s), 0) << run.output();
  }
  EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.output() << run.errors();
}

// Frozen between two publishes (SIGSTOP: the server takes connections and
// never answers): the program says it lost the server well within the
// 60 s bound of its tries, not after it, and goes on publishing once the
// server answers again.
TEST_P(SecurityOutage, AFrozenOutputServerIsLostWithinTheBoundAndPublishingGoesOn) {
  TestSupport::BusListener sync(client, "Security_Sync_JSON", Coding::Plain);
  auto run = start();
  ASSERT_TRUE(server.wait_for_subscribers("Analytics")) << run.output() << run.errors();
  if (storage()) {
    ASSERT_TRUE(TestSupport::wait_for([&] { return stored().size() >= 2; }, 90s)) << run.output();
  } else {
    ASSERT_GE(sync.wait_for([](const std::string&) { return true; }, 0, 90s), 0) << run.output();
  }
  {
    TestSupport::ScopedPause pause(server.pid());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.wait_for_output(kLost, 60s)) << run.output() << run.errors();
    // A command's time-out (5 s) and what the tasks queued before it took.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << run.output();
    EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  }
  ASSERT_TRUE(run.wait_for_output("The output server 127.0.0.1:5005 answers again", 60s))
      << run.output() << run.errors();
  // This process's own connection timed out with the server too.
  (void)client.ping();
  const std::size_t before = sync.count();
  if (storage()) {
    ASSERT_TRUE(client.set("QVX", "yes"));  // pass-through: as the wrapper writes it
  }
  EXPECT_GE(sync.wait_for([](const std::string&) { return true; }, before, 90s), 0) << run.output();
  EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.output() << run.errors();
}

INSTANTIATE_TEST_SUITE_P(Modes, SecurityOutage, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Storage" : "Continuous"; });

// Storage mode, the disk-space sensor on a 1 % threshold, so the first
// evaluation raises a Critical alert and with it the storage trigger. Once
// the first cycle has read its threshold keys, the server is made a
// replica of a master that is not there: it takes publishes and
// subscriptions, but no key ("MASTERDOWN", a server not ready) until it is
// made a master again, a few seconds after the alert. The alert leaves at
// once; its trigger is raised when the server takes keys again, and the
// stored window is sent.
class SecurityTrigger : public SecurityOutage {};

TEST_P(SecurityTrigger, AnAlertRaisedWhileTheServerTakesNoKeysStillSendsTheWindow) {
  std::ofstream(root.path() / "config/config.json") << config(1, 1);
  TestSupport::BusListener sync(client, "Security_Sync_JSON", Coding::Plain);
  TestSupport::BusListener alerts(client, "QVXAlert_JSON", Coding::Plain);
  TestSupport::RedisMonitor monitor(server.port());
  auto run = start();
  ASSERT_TRUE(server.wait_for_subscribers("Analytics")) << run.output() << run.errors();
  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.95},{"GroupId":2,"HealthScore":0.95}])",
                     SafeRedis::Custom_encrypt);
  // The last threshold key the metric feed reads before its evaluations.
  bool read = false;
  for (int i = 0; i < 100000 && !read; ++i) {
    const auto command = monitor.next(60000);
    ASSERT_TRUE(command) << run.output() << run.errors();
    read = command->argv == std::vector<std::string>{"EXISTS", "Sensors-DiskUsage"} ||
           command->argv == std::vector<std::string>{"exists", "Sensors-DiskUsage"};
  }
  ASSERT_TRUE(read) << run.output();
  ASSERT_EQ(server.command({"CONFIG", "SET", "replica-read-only", "no"}), "OK");
  ASSERT_EQ(server.command({"CONFIG", "SET", "replica-serve-stale-data", "no"}), "OK");
  ASSERT_EQ(server.command({"REPLICAOF", "127.0.0.1", "1"}), "OK");
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return server.command({"SET", "probe", "1"}).find("MASTERDOWN") != std::string::npos; }, 20s));

  ASSERT_GE(alerts.wait_for(
                [](const std::string& m) { return m.find(" % (Disk Usage) is above the set threshold of 1.00 %") !=
                                                  std::string::npos; },
                0, 90s),
            0)
      << run.output() << run.errors();
  EXPECT_TRUE(run.wait_for_output(kLost, 30s)) << run.output() << run.errors();
  std::this_thread::sleep_for(3s);  // the server stays away a while
  EXPECT_EQ(sync.count(), 0u);
  ASSERT_EQ(server.command({"REPLICAOF", "NO", "ONE"}), "OK");

  const long merged = sync.wait_for([](const std::string&) { return true; }, 0, 90s);
  ASSERT_GE(merged, 0) << "QVX: " << server.command({"GET", "QVX"}) << "\n" << run.output() << run.errors();
  EXPECT_GE(feed_messages_in(sync.messages()[static_cast<std::size_t>(merged)]), 1);
  EXPECT_TRUE(run.wait_for_output("sending all data", 30s)) << run.output();
  EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.output() << run.errors();
}

INSTANTIATE_TEST_SUITE_P(Modes, SecurityTrigger, ::testing::Values(true),
                         [](const auto&) { return std::string("Storage"); });

}  // namespace
}  // namespace security_outage_5005_scenario
