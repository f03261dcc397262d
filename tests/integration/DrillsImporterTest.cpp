// The built intake program while the outside sources of its readings go
// away: a restarted MQTT broker is reconnected to and subscribed again, and
// every reading sent after that reaches SensorValues; the Redis importer
// logs the loss of its outside server ("Error: ") and of its subscription,
// subscribes again once the server answers, and every reading sent after
// that arrives too (malformed payloads on its channel are dropped one by
// one).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "support/BusListener.h"
#include "support/MqttBroker.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace drills_importer_scenario {
namespace {

using namespace std::chrono_literals;
using TestSupport::BusListener;

std::string config(const std::string& type, int mqtt_port, int redis_port) {
  return R"({
  "General": {"APIkey": "test-key"},
  "AI_general": {"AiFeedRate": 200},
  "Channels": [{"ChanName": "Temp", "SensID": 12, "SensName": "temp"}],
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false, "CycleTagName": "cyc"}}],
  "Importer": {
    "Type": ")" + type + R"(",
    "InputMQTT": {"Endpoint": "127.0.0.1", "Port": ")" + std::to_string(mqtt_port) +
         R"(", "Username": "", "Password": "", "topic": "plant/line1"},
    "InputRedis": {"Endpoint": "127.0.0.1", "Port": ")" + std::to_string(redis_port) +
         R"(", "DB": "DB0", "Username": "", "Password": "", "topic": "plant"}
  },
  "Outlane": {"TessaryExporter": {"Mode": 0}}
})";
}

class ImporterDrill : public ::testing::Test {
 protected:
  void start(const std::string& type, int redis_port = 0) {
    root.write("config/config.json", config(type, broker.port(), redis_port));
    values.emplace(SafeRedis::RedisClient(bus.address()), "SensorValues", BusListener::Coding::Plain);
    TestSupport::ProgramRunner::Options options;
    options.set_env = {{"QVX_BUS_ADDRESS", bus.address()}};
    options.unset_env = {"QVX_BUS_USERNAME", "QVX_BUS_PASSWORD"};
    options.cwd = root.path();
    intakor.emplace(std::string(QVX_BINARY_DIR) + "/lib/Intakor", options);
  }
  // Whether a message carrying exactly `value` for sensor 12 arrives.
  bool arrives(int value) const {
    const std::string expected = R"({"12":[)" + std::to_string(value) + "]}";
    return values->wait_for([&](const std::string& m) { return m == expected; }, 0, 20s) >= 0;
  }
  std::string diagnostics() const {
    return intakor ? "\n--- Intakor:\n" + intakor->output() + intakor->errors() : "";
  }

  TestSupport::RedisServer bus;
  TestSupport::MqttBroker broker;
  TestSupport::TempDir root{"qvx-drill-importer"};
  std::optional<BusListener> values;
  std::optional<TestSupport::ProgramRunner> intakor;  // last: ends first
};

TEST_F(ImporterDrill, EveryReadingAfterABrokerRestartArrives) {
  start("MQTT");
  ASSERT_TRUE(intakor->wait_for_output("Subscribed successfully", 60s)) << diagnostics();
  ASSERT_TRUE(broker.publish("plant/line1", R"({"12":[{"T":1,"V":1}]})"));
  ASSERT_TRUE(arrives(1)) << diagnostics();

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    broker.restart();
    const auto subscribed = [&] {
      return TestSupport::occurrences(intakor->output(), "Subscribed successfully");
    };
    ASSERT_TRUE(TestSupport::wait_for(
        [&] { return subscribed() > static_cast<std::size_t>(restart); }, 60s))
        << diagnostics();
    int lost = 0;
    for (int i = 0; i < 5; ++i) {
      const int v = restart * 10 + i;
      ASSERT_TRUE(broker.publish("plant/line1",
                                 R"({"12":[{"T":1,"V":)" + std::to_string(v) + "}]}"));
      if (!arrives(v)) ++lost;
    }
    EXPECT_EQ(lost, 0) << diagnostics();
  }
  EXPECT_FALSE(intakor->exited());
}

TEST_F(ImporterDrill, TheRedisImporterSubscribesAgainAfterItsServerWentAway) {
  TestSupport::RedisServer outside;
  start("Redis", outside.port());
  ASSERT_TRUE(outside.wait_for_subscribers("plant", 1, 60000)) << diagnostics();
  // Malformed payloads on the importer's channel are dropped one by one.
  for (const std::string bad : {"", "not json", R"({"12":)", "[1]", R"({"12":"x"})",
                                R"({"12":[{"T":"a","V":"b"}]})", R"({"12":[{"T":1,"V":1e999}]})"}) {
    outside.command({"PUBLISH", "plant", bad});
  }
  outside.command({"PUBLISH", "plant", std::string(5000, '[')});
  outside.command({"PUBLISH", "plant", R"({"12":[{"T":1,"V":4}]})"});
  ASSERT_TRUE(arrives(4)) << diagnostics();
  EXPECT_FALSE(intakor->exited());

  // The server restarted, then the subscriber's connection cut.
  for (int fault = 1; fault <= 2; ++fault) {
    SCOPED_TRACE(fault == 1 ? "restarted" : "connection cut");
    if (fault == 1) {
      outside.restart();
    } else {
      ASSERT_EQ(outside.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "1");
    }
    ASSERT_TRUE(outside.wait_for_subscribers("plant", 1, 60000)) << diagnostics();
    int lost = 0;
    for (int i = 0; i < 5; ++i) {
      const int v = fault * 10 + i;
      outside.command({"PUBLISH", "plant", R"({"12":[{"T":1,"V":)" + std::to_string(v) + "}]}"});
      if (!arrives(v)) ++lost;
    }
    EXPECT_EQ(lost, 0) << diagnostics();
  }
  EXPECT_NE(intakor->output().find("[ERROR]: Error: "), std::string::npos) << diagnostics();
  EXPECT_FALSE(intakor->exited());
}

}  // namespace
}  // namespace drills_importer_scenario
