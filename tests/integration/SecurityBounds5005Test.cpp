// The built output program with -security against outside input that
// would size its memory, on the bus address 127.0.0.1:5005 (also its
// output server): huge values in the keys it reads (QVX, Sensors-CPU,
// agentVersion) are never fetched, a key of the wrong type ends nothing, health results naming ever new groups
// are not kept, and an oversized engine output is refused before it is
// parsed. Memory is read from /proc/<pid>/status. Some 30 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_bounds_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Coding = TestSupport::BusListener::Coding;

const char* kApiKey = "security-it-api-key-0123456789abcdef";

const char* kConfig = R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
              "Mode_Continuous": {"Sync_freq": 1000, "Max_async_freq": 500}},
  "Health_groups": [{"GroupID": 1, "GroupName": "Security"}, {"GroupID": 2, "GroupName": "Monitoring"}],
  "Monitoring_Alert_Threshold": {"Cpu_percentage": 0, "Memory_percentage": 0, "DiskUtilization_percentage": 0,
                                 "DiskUsage_percentage": 0, "NetworkTrafficUpload_MB_per_sec": 0,
                                 "NetworkTrafficDownload_MB_per_sec": 0}
})";

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM), or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// True when `msg` holds a record of `kind` for `group` with `number`.
bool has_record(const std::string& msg, const std::string& kind, int group, double number) {
  const auto j = nlohmann::json::parse(msg, nullptr, false);
  if (!j.is_object() || !j.contains("feed")) return false;
  for (const auto& r : j["feed"]) {
    if (r.value("message_type", "") == kind && r.value("group_id", 0) == group && r.value("number_value", -1.0) == number) {
      return true;
    }
  }
  return false;
}

// 100 000 results of groups no task reads, from `first` on.
std::string flood(std::int64_t first) {
  std::string out = "[";
  for (std::int64_t g = first; g < first + 100'000; ++g) {
    if (out.size() > 1) out += ',';
    out += R"({"GroupId":)" + std::to_string(g) + R"(,"HealthScore":0.5})";
  }
  return out + "]";
}

TEST(SecurityBounds, OutsideSizesNeitherGrowNorBloatTheProgram) {
  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"security-bounds"};
  fs::create_directories(root.path() / "config");
  fs::create_directories(root.path() / "data/logs");
  std::ofstream(root.path() / "config/config.json") << kConfig;
  ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
  SafeRedis::set_process_values("QUORVEX_580", SafeRedis::deviceMAC(), kApiKey);
  SafeRedis::Switches().reset_to_defaults();
  SafeRedis::RedisClient client(server.address());
  // Values far beyond what the keys are for: the agent version, read
  // after the first cycle's pause of 10 s, and a key of the wrong type.
  ASSERT_TRUE(client.set("agentVersion", std::string(8u << 20, 'v')));
  ASSERT_TRUE(client.command({"RPUSH", "Sensors-RAM", "80"}));
  TestSupport::BusListener async(client, "Security_Async_JSON", Coding::Plain);

  TestSupport::ProgramRunner::Options options;
  options.args = {"-QVX_API_KEY", kApiKey, "-crypto", "QUORVEX_580", "-security"};
  options.cwd = root.path();
  TestSupport::ProgramRunner run(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  ASSERT_TRUE(server.wait_for_subscribers("Analytics")) << run.output() << run.errors();
  // The peak so far, then the trigger and a threshold key far too long.
  const long baseline = status_kib(run.pid(), "VmHWM");
  ASSERT_GT(baseline, 0);
  ASSERT_TRUE(client.set("QVX", "yes" + std::string(64u << 20, ' ')));
  ASSERT_TRUE(client.set("Sensors-CPU", std::string(64u << 20, '7')));
  ASSERT_TRUE(client.publish("Analytics", R"([{"GroupId":1,"HealthScore":0.9},{"GroupId":2,"HealthScore":0.6}])"));
  // The static block, with the agent version left empty, and many async
  // cycles reading QVX; a metric cycle has read Sensors-CPU.
  ASSERT_GE(async.wait_for([](const std::string& m) { return has_record(m, "HealthScore", 2, 60); }, 0, 60s), 0)
      << run.output();
  ASSERT_TRUE(run.wait_for_output("Sensors-CPU cannot be used", 60s)) << run.output();
  ASSERT_TRUE(run.wait_for_output("QVX cannot be used", 60s)) << run.output();
  ASSERT_TRUE(run.wait_for_output("agentVersion cannot be used", 60s)) << run.output();
  EXPECT_NE(run.output().find("Sensors-RAM cannot be used (redis 127.0.0.1:5005: WRONGTYPE"), std::string::npos)
      << run.output();
  const auto first = nlohmann::json::parse(async.messages()[0]);
  bool version_seen = false;
  for (const auto& r : first["feed"]) {
    if (r["message_type"] != "agentVersion") continue;
    version_seen = true;
    EXPECT_EQ(r["text_value"], "");
  }
  EXPECT_TRUE(version_seen) << async.messages()[0];
  const long peak = status_kib(run.pid(), "VmHWM");
  EXPECT_LT(peak - baseline, 32 * 1024) << "KiB more at the peak: " << baseline << " -> " << peak;

  // Health results naming 2 000 000 groups nobody reads keep nothing. The
  // server keeps them all for the subscriber, however fast they come.
  ASSERT_EQ(server.command({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 0 0 0"}), "OK");
  auto settle = [&](double monitoring) {
    ASSERT_TRUE(client.publish(
        "Analytics", R"([{"GroupId":2,"HealthScore":)" + std::to_string(monitoring) + "}]"));
    // Generous: under emulation on a loaded machine a flood's decoding
    // alone takes many seconds.
    ASSERT_GE(async.wait_for([&](const std::string& m) { return has_record(m, "HealthScore", 2, monitoring * 100); },
                             0, 180s),
              0)
        << run.output();
  };
  ASSERT_TRUE(client.publish("Analytics", flood(1000)));
  settle(0.61);
  const long after_one = status_kib(run.pid(), "VmRSS");
  for (int i = 1; i < 20; ++i) ASSERT_TRUE(client.publish("Analytics", flood(1000 + 100'000 * i)));
  settle(0.62);
  const long after_all = status_kib(run.pid(), "VmRSS");
  EXPECT_LT(after_all - after_one, 48 * 1024) << "KiB grown: " << after_one << " -> " << after_all;
  std::cout << "peak at start " << baseline << " KiB, before the floods " << peak << " KiB; resident after one flood " << after_one
            << " KiB, after twenty " << after_all << " KiB\n";

  // An engine output beyond the readers' bound is refused with a line.
  ASSERT_TRUE(server.wait_for_subscribers("Cognira_Output"));
  ASSERT_TRUE(client.publish("Cognira_Output", R"({"2":{}})" + std::string(26u << 20, ' ')));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& e : fs::directory_iterator(root.path() / "data/logs")) {
          std::ifstream in(e.path());
          std::stringstream text;
          text << in.rdbuf();
          if (text.str().find("Error parsing message on Engine Output: a message of ") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      30s))
      << run.output();

  EXPECT_FALSE(run.exited()) << run.output() << run.errors();
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.errors();
}

}  // namespace
}  // namespace security_bounds_5005_scenario
