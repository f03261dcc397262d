// The built Intakor program while its bus server is paused (SIGSTOP: the
// kernel still accepts connections and buffers what is sent, nothing is
// answered): the program reports the stall and retries, and once the server
// goes on, readings reach SensorValues again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace bus_stall_scenario {
namespace {

using namespace std::chrono_literals;

std::string config(int mqtt_port) {
  return R"({
  "General": {"APIkey": "test-key"},
  "AI_general": {"AiFeedRate": 200},
  "Channels": [{"ChanName": "Temp", "SensID": 12, "SensName": "temp"}],
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false, "CycleTagName": "cyc"}}],
  "Importer": {
    "Type": "MQTT",
    "InputMQTT": {"Endpoint": "127.0.0.1", "Port": ")" +
         std::to_string(mqtt_port) + R"(", "Username": "", "Password": "", "topic": "plant/line1"}
  },
  "Outlane": {"TessaryExporter": {"Mode": 0}}
})";
}

class BusStall : public ::testing::Test {
 protected:
  // Publishes `payload` on the broker until `expected` arrives on
  // SensorValues (other messages, empty periods included, do not end the
  // wait); false after a generous bound.
  bool publish_until(const std::string& payload, const std::string& expected) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      broker.publish("plant/line1", payload);
      for (int i = 0; i < 5; ++i) {
        auto m = values->receive_for(200ms);
        if (m.ok() && m.value() == expected) return true;
      }
    }
    return false;
  }
  std::string diagnostics() const {
    return intakor ? "\n--- Intakor:\n" + intakor->output() + intakor->errors() : "";
  }

  TestSupport::RedisServer bus;
  TestSupport::MqttBroker broker;
  TestSupport::TempDir root{"qvx-bus-stall"};
  std::optional<SafeRedis::Subscription> values;
  std::optional<TestSupport::ProgramRunner> intakor;  // last: ends first
};

TEST_F(BusStall, IntakorReportsAPausedBusAndPublishesAgainAfterIt) {
  root.write("config/config.json", config(broker.port()));
  auto sub = SafeRedis::RedisClient(bus.address()).subscribe("SensorValues");
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  values.emplace(sub.value());
  TestSupport::ProgramRunner::Options options;
  options.set_env = {{"QVX_BUS_ADDRESS", bus.address()}};
  options.unset_env = {"QVX_BUS_USERNAME", "QVX_BUS_PASSWORD"};
  options.cwd = root.path();
  intakor.emplace(std::string(QVX_BINARY_DIR) + "/lib/Intakor", options);
  ASSERT_TRUE(intakor->wait_for_output("Subscribed successfully", 60s)) << diagnostics();
  ASSERT_TRUE(publish_until(R"({"12":[{"T":1,"V":1}]})", R"({"12":[1]})")) << diagnostics();
  ASSERT_EQ(intakor->output().find("REDIS error: "), std::string::npos) << diagnostics();

  {
    // Continues the server on leaving the scope, whatever happens in it.
    TestSupport::ScopedPause pause(bus.pid());
    // The publisher's commands time out: the probe before the next
    // publication reports the stall, and keeps probing.
    ASSERT_TRUE(intakor->wait_for_output("REDIS error: ", 30s)) << diagnostics();
    const std::string out = intakor->output();
    const std::string line = out.substr(out.find("REDIS error: "));
    EXPECT_NE(line.find("i/o timeout"), std::string::npos) << diagnostics();
    EXPECT_NE(line.find("RETRYING at 5 seconds internval"), std::string::npos) << diagnostics();
  }

  EXPECT_TRUE(publish_until(R"({"12":[{"T":2,"V":2}]})", R"({"12":[2]})")) << diagnostics();
}

}  // namespace
}  // namespace bus_stall_scenario
