// The built output program with -security on the bus address
// 127.0.0.1:5005, which is also its output server: it publishes metric and
// traffic messages on Security_Sync_JSON from the machine it runs on, a
// memory threshold of 1 % raises one Critical alert on QVXAlert_JSON at the
// first cycle with its alert-log line, and it ends on SIGTERM with status 0.
// The sensor evaluations pause 5 s each for real, so this takes some 20 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_feeds_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "security-it-api-key-0123456789abcdef";

const char* kConfig = R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "Outlane": {"Mode": 0, "OutputLocation": "127.0.0.1:5005",
              "Mode_Continuous": {"Sync_freq": 1000, "Max_async_freq": 1000}},
  "Monitoring_Alert_Threshold": {"Cpu_percentage": 0, "Memory_percentage": 1, "DiskUtilization_percentage": 0,
                                 "DiskUsage_percentage": 0, "NetworkTrafficUpload_MB_per_sec": 0,
                                 "NetworkTrafficDownload_MB_per_sec": 0}
})";

std::string received_until(SafeRedis::Subscription& sub, const std::string& part, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = sub.receive_for(5s);
    if (!m && m.error().kind != Support::Error::Kind::Timeout) return "";
    if (m && m.value().find(part) != std::string::npos) return m.value();
  }
  return "";
}

// Memory in use, held by this process until its end: 2 % of the machine's
// memory, so that the load passes the 1 % threshold even on an idle machine
// with much memory (there the load can be below 1 %).
std::vector<char> memory_ballast() {
  std::ifstream meminfo("/proc/meminfo");
  std::uint64_t total_kib = 0;
  for (std::string name; meminfo >> name;) {
    if (name == "MemTotal:") {
      meminfo >> total_kib;
      break;
    }
  }
  // Every page written, so that it is resident; at most 1 GiB, which a
  // 32-bit test process can hold.
  const std::uint64_t bytes = std::min<std::uint64_t>(total_kib / 50 * 1024, std::uint64_t{1} << 30);
  return std::vector<char>(static_cast<std::size_t>(bytes), 1);
}

TEST(SecurityFeedsProgram, PublishesMetricAndTrafficMessagesAndAlertsOnAThreshold) {
  const std::vector<char> ballast = memory_ballast();
  ASSERT_FALSE(ballast.empty());
  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"security-it"};
  fs::create_directories(root.path() / "config");
  fs::create_directories(root.path() / "data/logs");
  std::ofstream(root.path() / "config/config.json") << kConfig;

  SafeRedis::RedisClient client(server.address());
  auto sync = client.subscribe("Security_Sync_JSON");
  auto alerts = client.subscribe("QVXAlert_JSON");
  ASSERT_TRUE(sync && alerts);

  TestSupport::ProgramRunner::Options options;
  options.args = {"-QVX_API_KEY", kApiKey, "-crypto", "QUORVEX_580", "-security"};
  options.cwd = root.path();
  TestSupport::ProgramRunner run(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);

  const std::string traffic = received_until(sync.value(), R"("sensor_id":"xNetwork")", 90s);
  ASSERT_FALSE(traffic.empty()) << run.output() << run.errors();
  EXPECT_EQ(traffic.rfind(R"({"apikey":null,"feedid":null,"identifier":{"device_id":")", 0), 0u) << traffic;
  const std::string metric = received_until(sync.value(), R"("sensor_id":"xCPU")", 90s);
  ASSERT_FALSE(metric.empty()) << run.output() << run.errors();
  for (const char* id : {"xRAM", "xDisk_Read_Write", "xDisk_Utilization"}) {
    EXPECT_NE(metric.find(std::string(R"("sensor_id":")") + id + "\""), std::string::npos) << metric;
  }

  const std::string alert = received_until(alerts.value(), "Memory is down", 90s);
  ASSERT_FALSE(alert.empty()) << run.output();
  EXPECT_NE(alert.find(R"("severity":"Critical")"), std::string::npos);
  EXPECT_NE(alert.find(R"( % (Memory usage) is above the set threshold of 1.00 %")"), std::string::npos) << alert;
  std::stringstream log;
  log << std::ifstream(root.path() / "data/logs/QVXAlerts.log").rdbuf();
  EXPECT_NE(log.str().find("(Memory usage) is above the set threshold of 1.00 %"), std::string::npos) << log.str();

  // For the record, not judged: the program's peak resident memory so far.
  std::ifstream proc_status("/proc/" + std::to_string(run.pid()) + "/status");
  for (std::string line; std::getline(proc_status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::cout << "Dispatra -security peak RSS:" << line.substr(6) << "\n";
  }

  run.signal(SIGTERM);
  const auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.output();
}

}  // namespace
}  // namespace security_feeds_5005_scenario
