// The built output program on the bus address 127.0.0.1:5005: with no
// switch it runs the APM road (bands and health results become plain
// messages for the exporter) and ends on SIGTERM with status 0; with -cv
// it says the vision road is not there yet and ends on "Terminate" with
// status 2; without its configuration file it does not start.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "dispatra-it-api-key-0123456789abcdef";

const char* kConfig = R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "AI_general": {"SplitCounter": 2},
  "Outlane": {"DeviceName": "Press 7"},
  "Health_groups": [{"GroupID": 1, "GroupName": "Pump", "DTNM": 30}],
  "Channels": [{"ChanName": "flow", "Group": 1, "GroupRank": 1, "SensID": 7, "SensName": "Flow"}]
})";

class DispatraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "data/logs");
    write_config(kConfig);
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
  }
  void write_config(const std::string& text) const {
    std::ofstream(root.path() / "config/config.json") << text;
  }
  TestSupport::ProgramRunner start(std::vector<std::string> extra = {}) {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = root.path();
    return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  }
  static std::string enciphered(const std::string& name) {
    return SafeRedis::Custom_encrypt(SafeRedis::bus_key(), name);
  }
  static int exit_status(TestSupport::ProgramRunner& run) {
    auto status = run.wait_exit(30s);
    return status ? TestSupport::exit_code(*status) : -1;
  }

  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"dispatra-it"};
};

TEST_F(DispatraProgram, RunsTheApmRoadAndEndsOnSigterm) {
  SafeRedis::RedisClient client(server.address());
  auto out_sync = client.subscribe("APM_SYNC_JSON");
  auto out_async = client.subscribe("APM_ASYNC_JSON");
  ASSERT_TRUE(out_sync && out_async);
  auto run = start();
  ASSERT_TRUE(run.wait_for_output("Starting Dispatra module. \tUse Case: APM", 30s)) << run.errors();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Cognira_Output_RAW"))) << run.output();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Analytics"))) << run.output();
  ASSERT_TRUE(server.wait_for_subscribers("Activation_Result"));

  SafeRedis::Publish(client, "Cognira_Output_RAW", R"({"1":{"flow":{"U":10,"R":5,"L":0}}})",
                     SafeRedis::Custom_encrypt);
  auto sync = out_sync.value().receive_for(30s);
  ASSERT_TRUE(sync) << run.output();
  EXPECT_NE(sync.value().find(R"("identifier":{"device_id":")" + SafeRedis::device_mac_address() +
                              R"("})"),
            std::string::npos)
      << sync.value();
  EXPECT_NE(sync.value().find(R"("sensor_id":"c7","sensor_name":"Flow")"), std::string::npos);

  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.92}])",
                     SafeRedis::Custom_encrypt);
  auto async = out_async.value().receive_for(30s);
  ASSERT_TRUE(async) << run.output();
  EXPECT_NE(async.value().find(R"("message_type":"HealthScore","number_value":92,)"),
            std::string::npos);

  run.signal(SIGTERM);
  EXPECT_EQ(exit_status(run), 0);
  EXPECT_NE(run.output().find("\n[!] Ctrl + C captured. Exiting program"), std::string::npos);
  EXPECT_EQ(run.output().find(kApiKey), std::string::npos);
  EXPECT_TRUE(fs::exists(root.path() / "data/logs/quorvex_Dispatra.txt"));
}

TEST_F(DispatraProgram, TheVisionSwitchStartsNoApmTaskAndTerminateEndsIt) {
  auto run = start({"-cv"});
  ASSERT_TRUE(run.wait_for_output("Starting Dispatra module. \tUse Case: ComputerVision", 30s))
      << run.errors();
  ASSERT_TRUE(run.wait_for_output("Waiting on CV Module to send data...", 30s)) << run.output();
  ASSERT_TRUE(run.wait_for_output("Unable to start SFTP subsystem: QUORVEX_S3_ENDPOINT is not set", 30s))
      << run.output();
  ASSERT_TRUE(server.wait_for_subscribers("Activation_Result"));
  EXPECT_EQ(server.subscribers(enciphered("Cognira_Output_RAW")), 0);
  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(run), 2);
  EXPECT_NE(run.errors().find("Terminate command received. Ending module"), std::string::npos);
}

TEST_F(DispatraProgram, DoesNotStartWithoutItsConfigurationFile) {
  fs::remove(root.path() / "config/config.json");
  auto run = start();
  EXPECT_EQ(exit_status(run), 1);
  EXPECT_NE(run.errors().find("config//config.json"), std::string::npos) << run.errors();
}

}  // namespace
