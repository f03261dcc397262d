// The built output program on the bus address 127.0.0.1:5005: with no
// switch it runs the APM road (bands and health results become plain
// messages for the exporter) and ends on SIGTERM with status 0; with -cv
// it runs the vision road: results of the vision engine become images in an
// object store (the ten newest kept per group and classification) and plain
// cvSync/cvAsync messages, and without store settings it still runs and ends
// on "Terminate" with status 2; without its configuration file, or with a
// SplitCounter below 1, it does not start. Huge messages become bounded
// messages in bounded memory, zero-width bands raise no fault alert, and an
// alert id is not issued again after a restart.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/S3Server.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace dispatra_5005_scenario {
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
  TestSupport::ProgramRunner start(std::vector<std::string> extra = {},
                                   std::vector<std::pair<std::string, std::string>> env = {}) {
    TestSupport::ProgramRunner::Options options;
    options.set_env = std::move(env);
    options.unset_env = {"QUORVEX_S3_ENDPOINT", "QUORVEX_S3_REGION", "QUORVEX_S3_ACCESS_KEY_ID",
                         "QUORVEX_S3_SECRET_ACCESS_KEY"};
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
  // No task of another road ran: the security use case's health
  // subscription would fail on the output server this road has not set.
  std::ifstream log(root.path() / "data/logs/quorvex_Dispatra.txt");
  const std::string logged((std::istreambuf_iterator<char>(log)), {});
  for (const std::string& text : {run.output(), run.errors(), logged}) {
    EXPECT_EQ(text.find("Receiving on Analytics failed"), std::string::npos) << text;
    EXPECT_EQ(text.find("invalid Redis address"), std::string::npos) << text;
  }
}

// The most memory the program held at once, from /proc (0 when unknown).
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// One results message naming the same group 279 620 times and one band
// message of 90 000 groups: each becomes one message within the output
// limit (the group taken once, the band records cut with a line), and the
// program stays small while it does so.
TEST_F(DispatraProgram, HugeMessagesMakeBoundedOutputInBoundedMemory) {
  constexpr std::size_t kLimit = 1024 * 1024;  // the program's output limit
  // Decoding a 4 MB message takes seconds under user-mode emulation.
  const auto patience = TestSupport::emulated() ? 300s : 60s;
  SafeRedis::RedisClient client(server.address());
  auto out_sync = client.subscribe("APM_SYNC_JSON");
  auto out_async = client.subscribe("APM_ASYNC_JSON");
  ASSERT_TRUE(out_sync && out_async);
  auto run = start();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Cognira_Output_RAW"))) << run.output();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Analytics"))) << run.output();

  std::string results = "[";
  for (int i = 0; i < 279620; ++i) results += i ? R"(,{"GroupId":1})" : R"({"GroupId":1})";
  results += "]";
  ASSERT_GT(results.size(), 3900000u);
  SafeRedis::Publish(client, "Analytics", results, SafeRedis::Custom_encrypt);
  auto async = out_async.value().receive_for(patience);
  ASSERT_TRUE(async) << run.output() << run.errors();
  EXPECT_LE(async.value().size(), kLimit);
  auto parsed = nlohmann::json::parse(async.value());
  EXPECT_EQ(parsed["feed"].size(), 7u) << async.value().substr(0, 2000);  // an alert and six values

  std::string bands = "{";
  for (int g = 0; g < 90000; ++g) {
    bands += (g ? R"(,")" : R"(")") + std::to_string(g) + R"(":{"flow":{"U":10,"R":5,"L":0}})";
  }
  bands += "}";
  SafeRedis::Publish(client, "Cognira_Output_RAW", bands, SafeRedis::Custom_encrypt);
  auto sync = out_sync.value().receive_for(patience);
  ASSERT_TRUE(sync) << run.output() << run.errors();
  EXPECT_LE(sync.value().size(), kLimit);
  EXPECT_GT(sync.value().size(), kLimit / 2);
  EXPECT_TRUE(run.wait_for_output("The APM_SYNC_JSON message is cut to its first ", 30s)) << run.output();
  EXPECT_NE(run.output().find(" band records of 90000: the limit is 1048576 bytes"), std::string::npos);

  const long peak = peak_rss_kib(run.pid());
  RecordProperty("peak_rss_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
  // It took 2.4 GB before the bound; the emulator's own memory counts here too.
  EXPECT_LT(peak, 512 * 1024) << "peak RSS " << peak << " KiB";
  run.signal(SIGTERM);
  EXPECT_EQ(exit_status(run), 0);
}

// The bands of the learning engine's warm-up become band records and raise
// no fault alert, however far the reading lies outside them: the first of
// a run have zero width, and the engine's windows and error statistics
// are still filling. With SplitCounter 2 and no gains that is 2 + 1 + 1
// band messages, counted from the start and again from the zero-width
// first band of each engine run.
constexpr int kWarmUpMessages = 4;

TEST_F(DispatraProgram, NoBandOfTheEngineWarmUpRaisesAFaultAlert) {
  SafeRedis::RedisClient client(server.address());
  auto out_sync = client.subscribe("APM_SYNC_JSON");
  auto out_async = client.subscribe("APM_ASYNC_JSON");
  ASSERT_TRUE(out_sync && out_async);
  auto run = start();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Cognira_Output_RAW"))) << run.output();
  auto publish = [&](const std::string& band, int reading) {
    SafeRedis::Publish(client, "Cognira_Output_RAW", R"({"1":{"flow":{)" + band + R"(,"R":)" +
                                                         std::to_string(reading) + "}}}",
                       SafeRedis::Custom_encrypt);
    auto sync = out_sync.value().receive_for(30s);
    ASSERT_TRUE(sync) << reading << run.output();
    EXPECT_NE(sync.value().find(R"("normalized_value":)" + std::to_string(reading)), std::string::npos)
        << sync.value();
  };
  // Zero-width bands (each the first of a run), then the rest of the
  // warm-up with bands the readings lie far outside.
  for (int i = 0; i < 3; ++i) publish(R"("U":5,"L":5)", 6 + i);
  for (int i = 1; i < kWarmUpMessages; ++i) publish(R"("U":10,"L":0)", 20 + i);
  EXPECT_FALSE(out_async.value().receive_for(500ms)) << "a fault alert during the warm-up";
  publish(R"("U":10,"L":0)", 30);
  auto alert = out_async.value().receive_for(30s);
  ASSERT_TRUE(alert) << run.output();
  EXPECT_NE(alert.value().find("Fault Detected! 100.00% channels in fault"), std::string::npos) << alert.value();
  EXPECT_NE(run.output().find("Fault detection judges the bands of each engine run from its band message 5 on"),
            std::string::npos)
      << run.output();
  run.signal(SIGTERM);
  EXPECT_EQ(exit_status(run), 0);
}

// The alert id of a fault after a restart is not the one issued before it
// on the same day: the series is kept in data/.
TEST_F(DispatraProgram, AnAlertIdIsNotIssuedAgainAfterARestart) {
  SafeRedis::RedisClient client(server.address());
  auto fault_id = [&]() -> std::string {
    auto out_async = client.subscribe("APM_ASYNC_JSON");
    if (!out_async) return "(no subscription)";
    auto run = start();
    if (!server.wait_for_subscribers(enciphered("Cognira_Output_RAW"))) return "(not started)";
    // The warm-up's messages, then the one that is judged.
    for (int i = 0; i <= kWarmUpMessages; ++i) {
      SafeRedis::Publish(client, "Cognira_Output_RAW", R"({"1":{"flow":{"U":10,"R":20,"L":0}}})",
                         SafeRedis::Custom_encrypt);
    }
    auto alert = out_async.value().receive_for(30s);
    run.signal(SIGTERM);
    EXPECT_EQ(exit_status(run), 0);
    if (!alert) return "(no alert)";
    return nlohmann::json::parse(alert.value())["feed"][0].value("type", "");
  };
  const std::string first = fault_id();
  EXPECT_NE(first.find("_0_1_FaultAlert"), std::string::npos) << first;
  EXPECT_TRUE(fs::exists(root.path() / "data/alert_ids.json"));
  const std::string second = fault_id();
  EXPECT_NE(second.find("_FaultAlert"), std::string::npos) << second;
  EXPECT_NE(second, first);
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

const char* kVisionConfig = R"({
  "General": {"APIkey": "cv-apikey-7f3e9a", "Device": "cam-1", "Default_LAT": 52.5,
              "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "ComputerVision": {"ImageSources": [{"ID": 4, "AssetID": "Line", "Rank": 3}]}
})";

// The vision engine's results, in both crypto modes: twelve passes leave the
// ten newest images of their queue in the store, each with one cvSync
// record; a failed inspection gives its record and then its cvAsync alert.
TEST_F(DispatraProgram, TheVisionRoadStoresImagesAndPublishesRecordsAndAlerts) {
  const std::string api_key = "cv-apikey-7f3e9a";
  const std::string store_secret = "it-store-secret-Qm41Zr";
  write_config(kVisionConfig);
  for (const char* crypto : {"None", "QUORVEX_580"}) {
    SCOPED_TRACE(crypto);
    // The vision road's device id, and so its bus key, ends in "_CV".
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchCv, "true"));
    SafeRedis::set_process_values(crypto, SafeRedis::deviceMAC(), kApiKey);
    SafeRedis::Switches().reset_to_defaults();
    TestSupport::S3Server s3;
    SafeRedis::RedisClient client(server.address());
    auto out_sync = client.subscribe("APM_SYNC_JSON");
    auto out_async = client.subscribe("APM_ASYNC_JSON");
    ASSERT_TRUE(out_sync && out_async);
    auto run = start({"-cv", "-crypto", crypto},
                     {{"QUORVEX_S3_ENDPOINT", s3.endpoint()},
                      {"QUORVEX_S3_ACCESS_KEY_ID", TestSupport::S3Server::kAccessKeyId},
                      {"QUORVEX_S3_SECRET_ACCESS_KEY", store_secret}});
    const std::string channel =
        SafeRedis::pass_through() ? std::string("ComputerVisionOutput") : enciphered("ComputerVisionOutput");
    ASSERT_TRUE(server.wait_for_subscribers(channel, 1, 30000)) << run.output() << run.errors();
    ASSERT_TRUE(run.wait_for_output("Waiting on CV Module to send data...", 30s)) << run.output();

    auto engine = [&](std::vector<std::string> args) {
      TestSupport::ProgramRunner::Options o;
      o.args = {"-QVX_API_KEY", kApiKey, "-redis=" + server.address(), "-crypto", crypto,
                "-GroupID", "4", "-GroupName", "Line", "-Classification", "Scratch"};
      o.args.insert(o.args.end(), args.begin(), args.end());
      TestSupport::ProgramRunner e(std::string(QVX_BINARY_DIR) + "/stand-ins/VisionEngine", o);
      auto status = e.wait_exit(30s);
      ASSERT_TRUE(status) << e.errors();
      EXPECT_EQ(TestSupport::exit_code(*status), 0) << e.errors();
    };
    engine({"-count", "12", "-width", "64", "-height", "48"});
    for (int i = 1; i <= 12; ++i) {
      auto sync = out_sync.value().receive_for(30s);
      ASSERT_TRUE(sync) << i << run.output() << run.errors();
      const std::string id = "image-" + std::to_string(i);
      EXPECT_NE(sync.value().find(R"("usecase_id":"CV",)"), std::string::npos) << sync.value();
      EXPECT_NE(sync.value().find(R"("group_id":4,"rank":3,)"), std::string::npos) << sync.value();
      EXPECT_NE(sync.value().find(R"("image_id":")" + id + R"(","image_name":")" + id +
                                  R"(.jpeg","image_path":"cv-apikey-7f3e9a/cam-1/Line/Scratch",)"),
                std::string::npos)
          << sync.value();
    }
    std::vector<std::string> expected;
    for (int i = 3; i <= 12; ++i) expected.push_back("cv-apikey-7f3e9a/cam-1/Line/Scratch/image-" + std::to_string(i) + ".jpeg");
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(TestSupport::wait_for([&] { return s3.keys() == expected; }, 30s));
    EXPECT_EQ(s3.keys(), expected);

    engine({"-ImageID", "bad-1", "-Status", "Fail", "-NormalConfidence", "0.05", "-Confidence", "0.875"});
    auto sync = out_sync.value().receive_for(30s);
    ASSERT_TRUE(sync) << run.output() << run.errors();
    EXPECT_NE(sync.value().find(R"("image_id":"bad-1",)"), std::string::npos) << sync.value();
    auto alert = out_async.value().receive_for(30s);
    ASSERT_TRUE(alert) << run.output() << run.errors();
    EXPECT_NE(alert.value().find("NonNormal Product classification detected (95.00%).  Error classification "
                                 "bad-1 - Scratch (87.50%)"),
              std::string::npos)
        << alert.value();
    EXPECT_NE(alert.value().find(R"("type":"bad-1","severity":"critical"})"), std::string::npos) << alert.value();
    EXPECT_FALSE(out_async.value().receive_for(300ms)) << "one alert only";

    server.command({"PUBLISH", "Activation_Result", "Terminate"});
    EXPECT_EQ(exit_status(run), 2);
    EXPECT_EQ(run.output().find(api_key), std::string::npos) << run.output();
    std::string logs;
    for (const auto& f : fs::directory_iterator(root.path() / "data/logs")) {
      std::ifstream in(f.path());
      logs.append(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(logs.find("Generated CV Alert data"), std::string::npos);
    for (const std::string& text : {run.output(), run.errors(), logs})
      EXPECT_EQ(text.find(store_secret), std::string::npos);
  }
}

TEST_F(DispatraProgram, DoesNotStartTheApmRoadOnASplitCounterBelowOne) {
  write_config(R"({"General": {}, "AI_general": {"SplitCounter": 0},
                   "Health_groups": [{"GroupID": 1, "GroupName": "Pump"}],
                   "Channels": [{"ChanName": "flow", "Group": 1}]})");
  auto run = start();
  EXPECT_EQ(exit_status(run), 1);
  EXPECT_NE(run.errors().find("AI_general.SplitCounter must be at least 1 (it is 0)"), std::string::npos)
      << run.errors();
}

TEST_F(DispatraProgram, DoesNotStartWithoutItsConfigurationFile) {
  fs::remove(root.path() / "config/config.json");
  auto run = start();
  EXPECT_EQ(exit_status(run), 1);
  EXPECT_NE(run.errors().find("config//config.json"), std::string::npos) << run.errors();
}

}  // namespace
}  // namespace dispatra_5005_scenario
