// The installed analytics program in service mode with two root-cause
// groups on a bus of its own (-redis) and the HTTPS stand-in of the cloud
// service: each worker asks for its group's cloud types before its first
// cycle, and a type the library clusters from published cycles is posted
// under its cloud ID and stored verified once the service took it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/CloudServer.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/RootCauseStore.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace analyra_cloud_sync_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TestSupport::CloudServer;

std::string config() {
  std::string groups, channels;
  for (int g : {1, 2}) {
    groups += std::string(g > 1 ? "," : "") + R"({"GroupID":)" + std::to_string(g) +
              R"(,"Hysteresis":4,"Hysteresis2":5,"Intensity":1,"Memory":0.9,"Noise":0.005,"Aging":0.1,"DTNM":90,)"
              R"("Advanced":{"RL":365,"PdM":1,"K":0},"RootCause":{"Enabled":true,"ClusterLimit":5}})";
    channels += std::string(g > 1 ? "," : "") + R"({"ChanId":)" + std::to_string(g) + R"(,"ChanName":"c)" +
                std::to_string(g) + R"(","Group":)" + std::to_string(g) +
                R"(,"AILocation":"127.0.0.1:5005","InputLocation":"127.0.0.1:5005"})";
  }
  return R"({"General":{"APIkey":"cloud-sync-key"},"AI_general":{"AiFeedRate":1000,"SplitCounter":5,)"
         R"("HealthScoreDelay":0},"Health_groups":[)" + groups + R"(],"Channels":[)" + channels + "]}";
}

std::string cycle(const std::string& v) {
  std::string t = "{";
  for (int i = 0; i < 5; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + v + "]";
  return t + "}";
}

// The program in service mode, both groups trained, against the stand-in.
class AnalyraCloudSync : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "cloud-sync-key");
    dir.write("config/config.json", config());
    fs::create_directories(dir.path() / "data/logs");
    for (int g : {1, 2}) {
      TestSupport::StoredType normal;
      normal.id = "0";
      normal.sig = {{0, 0, 0, 0, 0}};
      normal.stats = {{1.0f, 0.5f}};
      normal.waves = 20;
      TestSupport::writeStoredType(dir.path(), g, normal);
    }
  }
  std::unique_ptr<TestSupport::ProgramRunner> start() {
    TestSupport::ProgramRunner::Options o;
    o.args = {"-crypto", "QUORVEX_580", "-redis", redis.address()};
    o.cwd = dir.path();
    o.set_env = {{"ANALYRA_CLOUD_PROD_BASE_URL", cloud.baseURL()},
                 {"ANALYRA_CLOUD_PROD_USERNAME", "sync-user"},
                 {"ANALYRA_CLOUD_PROD_PASSWORD", "sync-pw"},
                 {"ANALYRA_CLOUD_CA_FILE", cloud.caFile().string()}};
    o.unset_env = {"RC_API_ENV", "ANALYRA_CLOUD_STG_ACTIVATION_URL", "ANALYRA_VELMORA_ACTIVATION_URL", "api_key",
                   "QVX_API_KEY", "ANALYRA_CLOUD_CALL_TIMEOUT"};
    return std::make_unique<TestSupport::ProgramRunner>(std::string(QVX_BINARY_DIR) + "/lib/Analyra", o);
  }

  TestSupport::RedisServer redis;
  SafeRedis::RedisClient client{redis.address()};
  CloudServer cloud;
  TestSupport::TempDir dir;
};

TEST_F(AnalyraCloudSync, QvxEndCutsASlowListingAndTheProgramEnds) {
  // One byte every 0.9 s would hold each worker's first listing for 24 s.
  CloudServer::Reply drip{200, R"({"HashID":"h","Data":[]}   )", {}, false};
  drip.drip = 900ms;
  cloud.fallback(CloudServer::kListPath, drip);
  auto run = start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return cloud.requests(CloudServer::kListPath).size() >= 2; }, 60s))
      << run->output();
  ASSERT_TRUE(redis.wait_for_subscribers("QVX_END", 2, 60000)) << run->output();
  const auto asked = std::chrono::steady_clock::now();
  (void)client.publish("QVX_END", "done");
  ASSERT_TRUE(run->wait_exit(60s).has_value()) << run->output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the listings were not cut";
}

TEST_F(AnalyraCloudSync, ClusteredTypesArePostedUnderTheirCloudIDsAndStoredVerified) {
  auto owned = start();
  TestSupport::ProgramRunner& run = *owned;
  for (const char* channel : {"SecretAbnormalCycle_1", "SecretAbnormalCycle_2"})
    ASSERT_TRUE(redis.wait_for_subscribers(channel, 1, 60000)) << run.output() << run.errors();
  // Both workers asked for their group's types before their first cycle.
  ASSERT_TRUE(TestSupport::wait_for([&] { return cloud.requests(CloudServer::kListPath).size() >= 2; }, 60s))
      << run.output();
  std::vector<std::string> asked;
  for (const auto& r : cloud.requests(CloudServer::kListPath)) asked.push_back(r.query.substr(r.query.find("group=")));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"group=1", "group=2"}));

  // The initiation cycle, then ten unknown cycles, which the tenth clusters.
  for (int g : {1, 2}) {
    const std::string channel = "SecretAbnormalCycle_" + std::to_string(g);
    (void)client.publish(channel, cycle("0"));
    for (int c = 0; c < 10; ++c) (void)client.publish(channel, cycle("9"));
  }
  for (int g : {1, 2}) {
    ASSERT_TRUE(TestSupport::wait_for(
        [&] {
          const auto row = TestSupport::storedMeta(dir.path(), g, "1");
          return row.size() > 4 && row[4] == "1";
        },
        60s))
        << "group " << g << run.output();
  }
  std::vector<int> posted;
  for (const auto& r : cloud.requests(CloudServer::kAddUpdatePath))
    for (const auto& record : nlohmann::json::parse(r.body)) posted.push_back(record["ID"].get<int>());
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<int>{10001, 20001}));
  EXPECT_FALSE(run.exited()) << run.errors();
}

}  // namespace
}  // namespace analyra_cloud_sync_scenario
