// The data road from a machine reading to the learning engine's feed: a
// payload published to a real mosquitto broker passes through the built
// intake program (averaged onto SensorValues) and the built feature-shaping
// program, and comes out as feeds and a finished machine cycle that this
// process deciphers through the bus wrapper, in both crypto modes. The test
// stands in for the learning engine by moving its heartbeat after each feed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/AgentRoot.h"
#include "support/MqttBroker.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace pipeline_scenario {
namespace {

using namespace std::chrono_literals;

const char* kApiKey = "pipeline-api-key-0123456789abcdef";
constexpr const char* kTopic = "plant/line1";

// One agent root for both programs. The configured API key is a decoy: the
// feature-shaping program gets the real one from its environment, so a feed
// deciphers here only when that route is taken. Sensor 99 is the cycle tag
// of root-cause group 1.
std::string config(int mqtt_port) {
  return R"({
  "General": {"APIkey": "not-the-bus-api-key", "Hidden_Featrix_Record": false},
  "AI_general": {"AiFeedRate": 200, "SplitCounter": 2},
  "Outlane": {"SendRaw": true, "TessaryExporter": {"Mode": 0}},
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": true,
      "CycleTagType": "Non-Accumulative", "CycleTagName": "99"}}],
  "Channels": [
    {"ChanId": 1, "ChanName": "temp", "Group": 1, "SampleRate": 200, "SensID": 1,
     "SensName": "Temperature", "FE_order": [{"FuncID": 2, "FuncParam": [2]}]},
    {"ChanId": 2, "ChanName": "Pressure", "Group": 1, "SampleRate": 200, "SensID": 2,
     "SensName": "Pressure, bar", "FE_order": []}
  ],
  "Importer": {
    "Type": "mqtt",
    "InputMQTT": {"Endpoint": "127.0.0.1", "Port": ")" +
         std::to_string(mqtt_port) + R"(", "Username": "", "Password": "", "topic": ")" + kTopic +
         R"("}
  }
})";
}

// Stands in for the learning engine's heartbeat: after each feed it moves
// Quorvex_Nano_TS (written through the wrapper, as the engine does) at once
// and then every 25 ms for a while, so the feature-shaping program sees a
// change whenever its first poll happens.
class HeartbeatStandIn {
 public:
  explicit HeartbeatStandIn(const SafeRedis::RedisClient& client)
      : client_(client),
        feeds_(SafeRedis::Subscribe(client, "featrix_data_feed", SafeRedis::Custom_decrypt)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

 private:
  void move() {
    SafeRedis::Set(client_, "Quorvex_Nano_TS", std::to_string(++beat_), 0,
                   SafeRedis::Custom_encrypt);
  }
  void run(std::stop_token stop) {
    move();  // the value the engine writes while it waits for its first data
    int moves_left = 0;
    while (!stop.stop_requested()) {
      auto feed = SafeRedis::Subscriber(feeds_, SafeRedis::Custom_decrypt, 25ms);
      if (feed) moves_left = 20;
      if (moves_left > 0) {
        --moves_left;
        move();
      }
    }
  }

  SafeRedis::RedisClient client_;
  std::atomic<long long> beat_{1'700'000'000};
  SafeRedis::Subscription feeds_;
  std::jthread thread_;
};

struct Step {
  std::string payload;        // published to the broker
  std::string sensor_values;  // what intake averages it to
  std::string feed;           // featrix_data_feed
  std::string raw;            // featrix_data_feed_raw
};

class DataRoad : public ::testing::TestWithParam<bool> {
 protected:
  bool pass_through() const { return GetParam(); }

  void SetUp() override {
    SafeRedis::set_process_values(pass_through() ? "QUORVEX_580" : "None", SafeRedis::deviceMAC(),
                                  kApiKey);
    root.write("config/config.json", config(broker.port()));
  }

  // The next message of `sub` within a generous bound, or "(none)".
  static std::string next(SafeRedis::Subscription& sub) {
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, 60s);
    return got ? got.value() : "(none)";
  }
  // The next SensorValues message that is not an empty period.
  std::string next_sensor_values() {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = sensor_values->receive_for(1s);
      if (got && got.value() != "{}") return got.value();
    }
    return "(none)";
  }
  std::string diagnostics() const {
    return "\n--- Intakor:\n" + (intakor ? intakor->output() + intakor->errors() : "") +
           "\n--- Featrix:\n" + (featrix ? featrix->output() + featrix->errors() : "");
  }

  TestSupport::RedisServer bus;
  TestSupport::MqttBroker broker;
  TestSupport::AgentRoot root;
  SafeRedis::RedisClient client{bus.address()};
  std::optional<SafeRedis::Subscription> sensor_values;  // plain
  std::optional<SafeRedis::Subscription> feed, raw, cycle;  // through the wrapper
  std::optional<TestSupport::ProgramRunner> featrix;
  std::optional<TestSupport::ProgramRunner> intakor;
  std::optional<HeartbeatStandIn> engine;  // last: stops first
};

TEST_P(DataRoad, MqttReadingsBecomeDecipheredFeedsAndACycle) {
  auto plain = client.subscribe("SensorValues");
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  sensor_values.emplace(plain.value());
  feed.emplace(SafeRedis::Subscribe(client, "featrix_data_feed", SafeRedis::Custom_decrypt));
  raw.emplace(SafeRedis::Subscribe(client, "featrix_data_feed_raw", SafeRedis::Custom_decrypt));
  cycle.emplace(SafeRedis::Subscribe(client, "SecretAbnormalCycle_1", SafeRedis::Custom_decrypt));
  engine.emplace(client);

  TestSupport::ProgramRunner::Options featrix_options;
  featrix_options.args = {"-redis", bus.address()};
  if (pass_through()) {
    featrix_options.args.insert(featrix_options.args.end(), {"-crypto", "QUORVEX_580"});
  }
  featrix_options.set_env = {{"api_key", kApiKey}};
  featrix_options.unset_env = {"QVX_API_KEY"};
  featrix_options.cwd = root.root();
  featrix.emplace(std::string(QVX_BINARY_DIR) + "/lib/Featrix", featrix_options);
  ASSERT_TRUE(bus.wait_for_subscribers("SensorValues", 2, 60000)) << diagnostics();

  TestSupport::ProgramRunner::Options intakor_options;
  intakor_options.set_env = {{"QVX_BUS_ADDRESS", bus.address()}};
  intakor_options.unset_env = {"QVX_BUS_USERNAME", "QVX_BUS_PASSWORD"};
  intakor_options.cwd = root.root();
  intakor.emplace(std::string(QVX_BINARY_DIR) + "/lib/Intakor", intakor_options);
  // From here on a QoS 0 publication on loopback reaches intake, so each
  // reading is sent once and its period holds it alone.
  ASSERT_TRUE(intakor->wait_for_output("Subscribed successfully", 60s)) << diagnostics();

  // The second reading keeps the tag, the third changes it: the first two
  // rows (after feature shaping) make the finished cycle of group 1. The
  // temperature channel is shaped by a moving average over two values.
  const std::vector<Step> steps = {
      // Two values of sensor 2 in one period average to 3; sensor 7 is not
      // configured and goes.
      {R"({"1":[{"T":1,"V":10}],"2":[{"T":1,"V":1},{"T":2,"V":5}],"99":[{"T":1,"V":1}],)"
       R"("7":[{"T":1,"V":9}]})",
       R"({"1":[10],"2":[3],"99":[1]})", R"({"Pressure":3,"temp":10})",
       R"({"Pressure":3,"temp":10})"},
      {R"({"1":[{"T":3,"V":20}],"2":[{"T":3,"V":4}],"99":[{"T":3,"V":1}]})",
       R"({"1":[20],"2":[4],"99":[1]})", R"({"Pressure":4,"temp":15})",
       R"({"Pressure":4,"temp":20})"},
      {R"({"1":[{"T":5,"V":30}],"2":[{"T":5,"V":6}],"99":[{"T":5,"V":2}]})",
       R"({"1":[30],"2":[6],"99":[2]})", R"({"Pressure":6,"temp":25})",
       R"({"Pressure":6,"temp":30})"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("reading " + std::to_string(i + 1));
    ASSERT_TRUE(broker.publish(kTopic, steps[i].payload));
    ASSERT_EQ(next_sensor_values(), steps[i].sensor_values) << diagnostics();
    ASSERT_EQ(next(*feed), steps[i].feed) << diagnostics();
    EXPECT_EQ(next(*raw), steps[i].raw);
  }
  EXPECT_EQ(next(*cycle), R"({"0":[10,3],"1":[15,4]})") << diagnostics();
  // Each wait on the heartbeat ended on its change, not on the poll limit.
  EXPECT_EQ(featrix->output().find("Cognira not running/updating"), std::string::npos)
      << diagnostics();

  // Nothing secret reached either program's console or the feature log.
  const std::string featrix_log = root.read("data/logs/quorvex_Featrix.txt");
  EXPECT_NE(featrix_log.find("Intakor Data: "), std::string::npos);
  for (const std::string& secret : {std::string(kApiKey), SafeRedis::bus_key()}) {
    EXPECT_EQ(diagnostics().find(secret), std::string::npos);
    EXPECT_EQ(featrix_log.find(secret), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(CryptoModes, DataRoad, ::testing::Values(true, false),
                         [](const auto& param_info) {
                           return param_info.param ? "PassThrough" : "Enciphered";
                         });

}  // namespace
}  // namespace pipeline_scenario
