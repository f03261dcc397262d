// The root-cause engine of the analytics program with two groups on a real
// redis-server and the cloud client against the HTTPS stand-in of the
// service, time moved by hand: cycles published on the bus until the
// library clusters a type, whose post carries its cloud ID and which is
// marked verified once the service took it; 600 s on, the service no
// longer lists it and the next synchronisation removes it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "rootcause/TaskControl.h"
#include "rootcause/federated/Client.h"
#include "rootcause/tests/EngineFixtures.h"
#include "support/CloudServer.h"
#include "support/ManualClock.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/RootCauseStore.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::CloudServer;
namespace fs = std::filesystem;
namespace rc = Analyra::rootcause;
namespace fed = Analyra::federated;

constexpr auto kWait = 60000ms;

// A cycle of five rows of `v` on one channel, as the feature shaping
// publishes it.
std::string cycle(float v) {
  std::string t = "{";
  for (int i = 0; i < 5; ++i) t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[" + std::to_string(v) + "]";
  return t + "}";
}

class WorkersCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb:cc:dd:ee:ff", "workers-cloud-key");
    for (int g : {1, 2}) {
      TestSupport::StoredType normal;
      normal.id = "0";
      normal.sig = {{0, 0, 0, 0, 0}};
      normal.stats = {{1.0f, 0.5f}};
      normal.waves = 20;
      TestSupport::writeStoredType(dir.path(), g, normal);
      output.emplace_back(g, true);
    }
    fed::ClientSettings c;
    c.baseURL = server.baseURL();
    c.USERNAME = "device-user";
    c.PASSWORD = "device-pw";
    c.APIkey = "engine-test-key";
    c.http.caFile = server.caFile().string();
    rc::EngineSettings s;
    s.root = dir.path();
    s.redisAddress = redis.address();
    s.config = EngineTest::makeConfig({{1, true, 1, 5}, {2, true, 1, 5}});
    s.clock = &clock;
    s.sleeper = &clock;
    s.cloud = std::make_shared<fed::Client>(c, Support::CurlLibrary::process(), clock, clock, statusLines);
    s.console = &console;
    s.on_fatal = [](const std::string& text) { ADD_FAILURE() << text; };
    engine = std::make_unique<rc::RootCauseEngine>(std::move(s));
    engine->set_run_state({});
  }
  void TearDown() override {
    if (task.joinable()) {
      task.request_stop();
      task.join();
    }
  }

  void start() {
    task = std::jthread([this](std::stop_token stop) {
      EXPECT_TRUE(static_cast<bool>(engine->RootCauseTaskControl(output, stop)));
    });
    for (const char* channel : {"SecretAbnormalCycle_1", "SecretAbnormalCycle_2"})
      ASSERT_TRUE(redis.wait_for_subscribers(channel));
  }
  void publish(int group, float v) {
    SafeRedis::Publish(client, "SecretAbnormalCycle_" + std::to_string(group), cycle(v), SafeRedis::Custom_encrypt);
  }
  // The posts of group `g`'s types, each as its list of records.
  std::vector<nlohmann::json> posts(int g) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requests(CloudServer::kAddUpdatePath)) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_array() && !body.empty() && body[0].value("GroupID", "") == std::to_string(g))
        out.push_back(body);
    }
    return out;
  }
  std::string verified(int g, const std::string& id) const {
    const auto row = TestSupport::storedMeta(dir.path(), g, id);
    return row.size() > 4 ? row[4] : "";
  }

  TestSupport::RedisServer redis;
  SafeRedis::RedisClient client{redis.address()};
  CloudServer server;
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  std::ostringstream statusLines, console;
  Analyra::OutputList output;
  std::unique_ptr<rc::RootCauseEngine> engine;
  std::jthread task;
};

TEST_F(WorkersCloud, AClusteredTypeIsPostedVerifiedAndRemovedWhenTheCloudDropsIt) {
  start();
  // Each worker synchronises before its first receive.
  ASSERT_TRUE(TestSupport::wait_for([&] { return server.requests(CloudServer::kListPath).size() == 2; }, kWait));

  // The initiation cycle, then ten unknown cycles: the tenth clusters them.
  for (int g : {1, 2}) {
    publish(g, 0.0f);
    for (int c = 0; c < 10; ++c) publish(g, 9.0f);
  }
  for (int g : {1, 2}) {
    ASSERT_TRUE(TestSupport::wait_for([&] { return verified(g, "1") == "1"; }, kWait)) << "group " << g;
    const auto sent = posts(g);
    ASSERT_EQ(sent.size(), 1u) << g;
    ASSERT_EQ(sent[0].size(), 1u) << g;
    EXPECT_EQ(sent[0][0]["ID"], g * 10000 + 1);
    EXPECT_FALSE(sent[0][0].contains("CloudVerified"));
  }
  EXPECT_EQ(TestSupport::storedTypes(dir.path(), 1), (std::vector<std::string>{"1", "Normal"}));
  const auto listings = server.requests(CloudServer::kListPath).size();
  EXPECT_EQ(listings, 4u);  // and one fetch for each clustering

  // 600 s on, group 1's next cycle comes after a synchronisation whose
  // listing no longer names the verified type.
  clock.advance(600s);
  publish(1, 0.0f);
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return !fs::exists(TestSupport::typeFolder(dir.path(), 1, "1")); }, kWait));
  EXPECT_EQ(TestSupport::storedTypes(dir.path(), 1), (std::vector<std::string>{"Normal"}));
  // Group 2's worker may still have been on its way to its next receive
  // when the clock moved: then it synchronised too, at once, and the same
  // listing removed its type. Otherwise group 1's synchronisation, stamped
  // for every group, left group 2 alone.
  const auto after = server.requests(CloudServer::kListPath).size();
  ASSERT_TRUE(after == listings + 1 || after == listings + 2) << after;
  if (after == listings + 1) {
    EXPECT_EQ(TestSupport::storedTypes(dir.path(), 2), (std::vector<std::string>{"1", "Normal"}));
  } else {
    // Its listing has come; the removal follows it.
    EXPECT_TRUE(TestSupport::wait_for(
        [&] { return !fs::exists(TestSupport::typeFolder(dir.path(), 2, "1")); }, kWait));
    EXPECT_EQ(TestSupport::storedTypes(dir.path(), 2), (std::vector<std::string>{"Normal"}));
  }
  EXPECT_EQ(server.requests(CloudServer::kTokenPath).size(), 1u);
}

}  // namespace
