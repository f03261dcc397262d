// The whole APM road on the bus address 127.0.0.1:5005 (intake from a real
// mosquitto broker, feature shaping, the learning engine on stored models,
// health analytics and the output program, all built programs) while the
// bus server is paused, killed and started again on the same port, and
// while it cuts every subscriber's connection; and while malformed messages
// arrive on every inbound channel and the control keys hold junk. Every
// program keeps running and reconnects; every reading sent once the road is
// whole again reaches each program on the way, and a reading sent while the
// server is paused (held by the intake program's queue) reaches them too.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace drills_road_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TestSupport::BusListener;

const char* kApiKey = "drills-bus-api-key-0123456789abcdef";
constexpr const char* kTopic = "plant/line1";

std::string config(int mqtt_port) {
  return R"({
  "General": {"APIkey": ")" + std::string(kApiKey) + R"(", "Hidden_Featrix_Record": false},
  "AI_general": {"AiFeedRate": 400, "SplitCounter": 1, "BoundsLimit": false, "InitialPeriodSecs": 0,
                 "HealthScoreDelay": 0},
  "Outlane": {"SendRaw": true, "TessaryExporter": {"Mode": 0}, "DeviceName": "Press 7"},
  "Health_groups": [{"GroupID": 1, "GroupName": "Pump", "Hysteresis": 4, "Hysteresis2": 5,
      "Intensity": 1, "Memory": 0.9, "Noise": 0.005, "Aging": 0.1, "DTNM": 90,
      "Advanced": {"RL": 365, "PdM": 1, "K": 0}, "RootCause": {"Enabled": false}}],
  "Channels": [
    {"ChanId": 1, "ChanName": "flow", "Group": 1, "GroupRank": 1, "SampleRate": 400, "SensID": 7,
     "SensName": "Flow", "FE_order": [], "InputLocation": "127.0.0.1:5005",
     "AILocation": "127.0.0.1:5005", "MeanCalGain": 0.5, "StdCalGain": 0.5, "SigmaWarn": 4,
     "SigmaAlert": 5}
  ],
  "Importer": {
    "Type": "mqtt",
    "InputMQTT": {"Endpoint": "127.0.0.1", "Port": ")" +
         std::to_string(mqtt_port) + R"(", "Username": "", "Password": "", "topic": ")" + kTopic +
         R"("}
  }
})";
}

// Matchers of one reading's value on each channel of the road.
bool is_number(const nlohmann::json& j, double v) {
  return j.is_number() && std::fabs(j.get<double>() - v) < 1e-3;
}
auto sensor_values_of(double v) {
  return [v](const std::string& m) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    return j.is_object() && j.contains("7") && j["7"].is_array() && j["7"].size() == 1 &&
           is_number(j["7"][0], v);
  };
}
auto feed_of(double v) {
  return [v](const std::string& m) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    return j.is_object() && j.contains("flow") && is_number(j["flow"], v);
  };
}
auto band_of(double v) {
  return [v](const std::string& m) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    return j.is_object() && j.contains("1") && j["1"].is_object() && j["1"].contains("flow") &&
           j["1"]["flow"].is_object() && is_number(j["1"]["flow"].value("R", nlohmann::json()), v);
  };
}
// The output program's band record of the reading.
auto record_of(double v) {
  return [v](const std::string& m) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    if (!j.is_object() || !j.contains("feed") || !j["feed"].is_array()) return false;
    for (const auto& f : j["feed"]) {
      if (f.is_object() && f.value("sensor_id", "") == "c7" &&
          is_number(f.value("normalized_value", nlohmann::json()), v)) {
        return true;
      }
    }
    return false;
  };
}
bool any(const std::string&) { return true; }

class RoadDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
    root.write("config/config.json", config(broker.port()));
    fs::create_directories(root.path() / "data/logs");
    fs::create_directories(root.path() / "data/Exporter/output");
    // A one-channel model that predicts the newest value.
    auto model = SafeRedis::encrypt_model_bytes(SafeRedis::bus_key(), "[1.000000]");
    ASSERT_TRUE(model);
    root.write("data/models/model_1", model.value());
  }

  TestSupport::ProgramRunner& start(const std::string& program, std::vector<std::string> args) {
    TestSupport::ProgramRunner::Options options;
    options.args = std::move(args);
    options.cwd = root.path();
    options.set_env = {{"QVX_BUS_ADDRESS", bus.address()}};
    options.unset_env = {"api_key", "QVX_API_KEY", "QVX_BUS_USERNAME", "QVX_BUS_PASSWORD"};
    programs.emplace_back(std::make_unique<TestSupport::ProgramRunner>(
        std::string(QVX_BINARY_DIR) + "/lib/" + program, options));
    names.push_back(program);
    return *programs.back();
  }
  const TestSupport::ProgramRunner& dispatra() const { return *programs.at(2); }
  std::string enciphered(const std::string& name) const {
    return SafeRedis::Custom_encrypt(SafeRedis::bus_key(), name);
  }
  std::string diagnostics() const {
    std::string text;
    for (std::size_t i = 0; i < programs.size(); ++i) {
      std::string out = programs[i]->output() + programs[i]->errors();
      if (out.size() > 4000) out = "..." + out.substr(out.size() - 4000);
      text += "\n--- " + names[i] + ":\n" + out;
    }
    return text;
  }
  // Every program of the road still runs.
  void expect_all_running() const {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      EXPECT_FALSE(programs[i]->exited()) << names[i] << diagnostics();
    }
  }
  // Waits until every program's subscriptions are back on the server.
  void wait_for_road() const {
    // This test's listeners count too; four programs listen for "Terminate".
    const std::pair<std::string, long long> road[] = {
        {"SensorValues", 2},         {enciphered("featrix_data_feed"), 2},
        {enciphered("Cognira_Output"), 2}, {enciphered("Cognira_Output_RAW"), 1},
        {enciphered("Analytics"), 2}, {"Activation_Result", 4}};
    for (const auto& [channel, count] : road) {
      ASSERT_TRUE(bus.wait_for_subscribers(channel, count, 60000))
          << Logger::outside_text(channel) << diagnostics();
    }
  }

  // Sends each value as one reading, waits for it on every hop of the road
  // in turn, and returns how many did not arrive at each hop.
  struct Lost {
    int sensor_values = 0, feed = 0, bands = 0, records = 0;
  };
  Lost send_and_follow(const std::vector<double>& values, long long first_t) {
    Lost lost;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      const std::size_t from[] = {sensor_values->count(), feed->count(), bands->count(), sync->count()};
      const std::string payload = R"({"7":[{"T":)" + std::to_string(first_t + static_cast<long long>(i)) +
                                  R"(,"V":)" + std::to_string(v) + "}]}";
      EXPECT_TRUE(broker.publish(kTopic, payload));
      if (sensor_values->wait_for(sensor_values_of(v), from[0], 20s) < 0) ++lost.sensor_values;
      if (feed->wait_for(feed_of(v), from[1], 20s) < 0) ++lost.feed;
      if (bands->wait_for(band_of(v), from[2], 20s) < 0) ++lost.bands;
      if (sync->wait_for(record_of(v), from[3], 20s) < 0) ++lost.records;
    }
    return lost;
  }
  // Readings after a start or a return that may pass before the analytics
  // judge the channel again: the engine run's warm-up (6 band messages at
  // SplitCounter 1), or the longest hold of returns that follow one another
  // (2 holds of SplitCounter + 3 band messages); the analytics publish no
  // health record of a group whose bands are all held.
  static constexpr int kPastTheHolds = 2 * (1 + 3) + 2;

  // The readings sent arrived on every hop (`lost`). Then health records go
  // on: further readings from t `more_t` on, one at a time, until one comes,
  // at most kPastTheHolds of them; and the output program goes on reading
  // them (its alerts come only on a change, so they are no measure here).
  void expect_nothing_lost(const Lost& lost, const std::string& when, long long more_t) {
    EXPECT_EQ(lost.sensor_values, 0) << when << diagnostics();
    EXPECT_EQ(lost.feed, 0) << when;
    EXPECT_EQ(lost.bands, 0) << when;
    EXPECT_EQ(lost.records, 0) << when;
    const std::size_t analytics_before = analytics->count();
    const auto reads = [this] { return TestSupport::occurrences(dispatra().output(), "Received from Anr."); };
    const std::size_t read_before = reads();
    bool health = false;
    for (int i = 0; i < kPastTheHolds && !health; ++i) {
      const Lost more = send_and_follow({1000.0 + static_cast<double>(more_t) + i}, more_t + i);
      EXPECT_EQ(more.records, 0) << when;
      health = analytics->wait_for(any, analytics_before, 2s) >= 0;
    }
    EXPECT_TRUE(health) << when << ": no health record within " << kPastTheHolds << " readings" << diagnostics();
    EXPECT_TRUE(TestSupport::wait_for(
        [&] { return reads() > read_before; }, 20s))
        << when << diagnostics();
  }

  // Starts the five programs and waits until a reading passes them all.
  void start_road() {
    sensor_values.emplace(client, "SensorValues", BusListener::Coding::Plain);
    feed.emplace(client, "featrix_data_feed");
    bands.emplace(client, "Cognira_Output");
    analytics.emplace(client, "Analytics");
    sync.emplace(client, "APM_SYNC_JSON", BusListener::Coding::Plain);

    start("Cognira", {});
    start("Analyra", {});
    start("Dispatra", {});
    start("Featrix", {"-redis", bus.address()});
    ASSERT_TRUE(bus.wait_for_subscribers("SensorValues", 2, 60000)) << diagnostics();
    start("Intakor", {});
    ASSERT_TRUE(programs.back()->wait_for_output("Subscribed successfully", 60s)) << diagnostics();
    wait_for_road();
    expect_nothing_lost(send_and_follow({101, 102}, 1), "before any fault", 10);
  }
  // "Terminate" still ends the four programs that listen for it.
  void expect_terminate_ends_the_road() {
    bus.command({"PUBLISH", "Activation_Result", "Terminate"});
    for (std::size_t i = 0; i < 4; ++i) {
      auto status = programs[i]->wait_exit(30s);
      ASSERT_TRUE(status) << names[i];
      EXPECT_EQ(TestSupport::exit_code(*status), 2) << names[i] << diagnostics();
    }
  }

  TestSupport::RedisServer bus{TestSupport::RedisServer::kBusPort};
  TestSupport::MqttBroker broker;
  TestSupport::TempDir root{"qvx-drill-bus"};
  SafeRedis::RedisClient client{bus.address()};
  std::optional<BusListener> sensor_values, feed, bands, analytics, sync;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<TestSupport::ProgramRunner>> programs;  // last: end first
};

TEST_F(RoadDrill, TheRoadRecoversFromAPausedAKilledAndACuttingBusServer) {
  start_road();
  if (HasFatalFailure()) return;
  auto& intakor = *programs.back();
  {
    SCOPED_TRACE("paused");
    double held = 150;
    {
      TestSupport::ScopedPause pause(bus.pid());
      // Long enough for every command in flight to time out.
      ASSERT_TRUE(intakor.wait_for_output("RETRYING at 5 seconds internval", 30s)) << diagnostics();
      ASSERT_TRUE(broker.publish(kTopic, R"({"7":[{"T":50,"V":150}]})"));
      std::this_thread::sleep_for(1s);  // the reading is queued in its own period
    }
    // The reading sent during the pause waited in the intake's queue.
    EXPECT_GE(sensor_values->wait_for(sensor_values_of(held), 0, 30s), 0) << diagnostics();
    EXPECT_GE(feed->wait_for(feed_of(held), 0, 20s), 0) << diagnostics();
    EXPECT_GE(bands->wait_for(band_of(held), 0, 20s), 0) << diagnostics();
    EXPECT_GE(sync->wait_for(record_of(held), 0, 20s), 0) << diagnostics();
    wait_for_road();
    expect_nothing_lost(send_and_follow({201, 202, 203}, 100), "after the pause", 150);
    expect_all_running();
  }
  {
    SCOPED_TRACE("killed and restarted");
    bus.kill();
    std::this_thread::sleep_for(2s);
    bus.start();
    wait_for_road();
    expect_nothing_lost(send_and_follow({301, 302, 303}, 200), "after the restart", 250);
    expect_all_running();
  }
  {
    SCOPED_TRACE("subscribers cut");
    ASSERT_NE(bus.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "0");
    wait_for_road();
    expect_nothing_lost(send_and_follow({401, 402, 403}, 300), "after the cut", 350);
    expect_all_running();
  }

  expect_terminate_ends_the_road();
}

// Texts that no inbound channel accepts: not JSON, cut short, of the wrong
// shape or type, out of range, deeply nested, binary, large.
std::vector<std::string> malformed() {
  return {"",
          "not json",
          R"({"7":)",
          "[1,2,3]",
          R"({"7":"x","flow":"x","1":"x"})",
          R"({"7":[{"T":"a","V":null}],"flow":{"U":[]},"1":{"flow":{"U":"1","R":null,"L":{}}}})",
          R"([{"GroupId":"one","HealthScore":"high"},{"GroupId":1,"HealthScore":1e999}])",
          R"({"7":[{"T":1,"V":1e999}],"flow":1e999,"1":{"flow":{"U":1e999,"R":-1e999,"L":0}}})",
          std::string(20000, '[') + std::string(20000, ']'),
          std::string("\x00\xff\x1b[31m\n[ERROR]: forged", 20),
          std::string(100000, 'x')};
}

TEST_F(RoadDrill, MalformedMessagesOnEveryChannelAreDroppedAndTheRoadGoesOn) {
  start_road();
  if (HasFatalFailure()) return;
  struct Channel {
    std::string name;
    bool enciphered;
  };
  const std::vector<Channel> inbound = {{"SensorValues", false},  {"featrix_data_feed", true},
                                        {"Cognira_Output", true}, {"Cognira_Output_RAW", true},
                                        {"Analytics", true}};
  for (const std::string& bad : malformed()) {
    ASSERT_TRUE(broker.publish(kTopic, bad));
    for (const auto& c : inbound) {
      if (c.enciphered) {
        SafeRedis::Publish(client, c.name, bad, SafeRedis::Custom_encrypt);
      } else {
        (void)client.publish(c.name, bad);
      }
    }
  }
  // Raw bytes that are no cipher text of the bus key at all.
  for (const auto& c : inbound) {
    if (c.enciphered) (void)client.publish(enciphered(c.name), "\x01\x02\x03");
  }
  // Near misses of the stop command (the listener rests 3 s after each
  // message that is not it, so only a few).
  for (const char* control : {"Terminate\n", "terminate", "Terminat"}) {
    (void)client.publish("Activation_Result", control);
  }
  // Control keys holding values that mean nothing.
  for (const char* key : {"reset", "HS_Reset", "RL_Reset"}) {
    SafeRedis::Set(client, key, "x\x1b[2J" + std::string(1000, '9'), 0, SafeRedis::Custom_encrypt);
  }
  expect_nothing_lost(send_and_follow({501, 502, 503}, 400), "after the malformed messages", 450);
  expect_all_running();
  // A forged line never reaches a console as a line of its own.
  for (std::size_t i = 0; i < programs.size(); ++i) {
    EXPECT_EQ(programs[i]->output().find("\n[ERROR]: forged"), std::string::npos) << names[i];
  }
  expect_terminate_ends_the_road();
}

}  // namespace
}  // namespace drills_road_5005_scenario
