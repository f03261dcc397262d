// The built output program on the bus at 127.0.0.1:5005, fed band messages
// by the test itself as the learning engine sends them: one channel of the
// pump far outside its band from message 40 on, and a disturbance after
// every tenth message. None of them may blind the fault detection:
// - a pause of the band messages (a slow engine, a busy bus),
// - a stall of the output program itself (SIGSTOP), nothing lost,
// - a message without any band ("{}"),
// change no band, so every faulty message from the second on alerts, as
// without them; and a channel left out of one message in ten returns each
// time, so its bands are held for a return's hold, not a run's whole
// warm-up, and its fault alerts again within that hold and the fault
// window's fill after each return. A health score that stays low raises
// its alert through the pauses.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace apm_fault_holds_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "fault-holds-api-key-0123456789abcdef";

// SplitCounter 2 and the sample's gains: a run's warm-up is 2 + 1 + 22
// band messages, a return's hold 2 + 1 + 2. The sensitivity "less" takes
// the newest 3 rows of the group's 2 channels: with one channel faulty the
// second faulty row alerts (2 of 6 readings).
const char* kConfig = R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "AI_general": {"SplitCounter": 2, "AiFeedRate": 400, "StalePeriods": 5},
  "Outlane": {"DeviceName": "Press 7"},
  "Health_groups": [{"GroupID": 1, "GroupName": "Pump", "DTNM": 30}],
  "Channels": [
    {"ChanName": "flow", "Group": 1, "GroupRank": 1, "SensID": 7, "SensName": "Flow",
     "MeanCalGain": 0.9, "StdCalGain": 0.1},
    {"ChanName": "temp", "Group": 1, "GroupRank": 2, "SensID": 8, "SensName": "Temp",
     "MeanCalGain": 0.9, "StdCalGain": 0.1}]
})";
constexpr int kMessages = 80;
constexpr int kFaultFrom = 40;
constexpr int kReturnHold = 2 + 1 + 2;
// The fault window's fill: with both channels judged, its second faulty
// row alerts.
constexpr int kWindowFill = 2;
const bool kSlow = TestSupport::emulated();
const std::chrono::milliseconds kPeriod = kSlow ? 800ms : 400ms;
const std::chrono::milliseconds kPause = kSlow ? 5000ms : 2500ms;

enum class Disturbance { BusPause, Stall, EmptyMessage, ChannelLeftOut };

// The reading of flow in message i: inside its band [0, 10] before the
// fault, far above it after; every value its own, so that no run of
// messages looks like a stopped feed, and an alert names its message.
double flow_reading(int i) { return i < kFaultFrom ? 1 + 0.01 * i : 20 + i; }

std::string band_message(int i, bool with_flow) {
  nlohmann::json group = nlohmann::json::object();
  if (with_flow) group["flow"] = {{"U", 10}, {"R", flow_reading(i)}, {"L", 0}};
  group["temp"] = {{"U", 10}, {"R", 5 + 0.01 * i}, {"L", 0}};
  return nlohmann::json{{"1", group}}.dump();
}

// Collects the plain messages of one channel.
class Collector {
 public:
  Collector(SafeRedis::RedisClient& client, const char* channel) : sub_(client.subscribe(channel).value()) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto got = sub_.receive_for(200ms);
        if (!got) continue;
        std::lock_guard lock(mutex_);
        texts_.push_back(got.value());
      }
    });
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  SafeRedis::Subscription sub_;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
  std::jthread thread_;  // last: stops first
};

// The messages whose fault alert came: the newest row of an alert's table
// holds flow's reading of the message it was raised on.
std::set<int> alerted_messages(const std::vector<std::string>& async) {
  std::set<int> out;
  for (const auto& text : async) {
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (!body.is_object() || !body.contains("feed") || !body["feed"].is_array()) continue;
    for (const auto& r : body["feed"]) {
      if (r.value("text_value", "").rfind("Fault Detected! ", 0) != 0) continue;
      auto table = nlohmann::json::parse(r.value("text_json", ""), nullptr, false);
      if (!table.is_object() || !table.contains("data") || table["data"].empty()) continue;
      const auto& newest = table["data"][0];
      if (newest.size() == 6 && newest[1] == "flow") out.insert(static_cast<int>(std::lround(newest[3].get<double>() - 20)));
    }
  }
  return out;
}

int health_alerts(const std::vector<std::string>& async) {
  int n = 0;
  for (const auto& text : async) {
    if (text.find("HealthScore has significantly declined") != std::string::npos ||
        text.find("Significant change in HealthScore detected") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

class ApmFaultHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "data/logs");
    std::ofstream(root.path() / "config/config.json") << kConfig;
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
  }

  // Feeds the messages with `d` after every tenth; returns the messages
  // whose fault alert came, and counts the health alerts.
  std::set<int> feed(Disturbance d, int* health = nullptr) {
    SafeRedis::RedisClient client(server.address());
    Collector sync(client, "APM_SYNC_JSON");
    Collector async(client, "APM_ASYNC_JSON");
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey};
    options.cwd = root.path();
    TestSupport::ProgramRunner run(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
    EXPECT_TRUE(server.wait_for_subscribers(SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "Cognira_Output_RAW")))
        << run.output();
    EXPECT_TRUE(server.wait_for_subscribers(SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "Analytics")))
        << run.output();
    auto send = [&](const char* channel, const std::string& text) {
      SafeRedis::Publish(client, channel, text, SafeRedis::Custom_encrypt);
    };
    // Whether the band record of message i has come out.
    auto synced = [&](int i) {
      const auto texts = sync.texts();
      return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
        auto body = nlohmann::json::parse(t, nullptr, false);
        if (!body.is_object() || !body.contains("feed") || !body["feed"].is_array()) return false;
        for (const auto& r : body["feed"]) {
          if (r.value("sensor_id", "") == "c8" && std::abs(r.value("normalized_value", 0.0) - (5 + 0.01 * i)) < 1e-5)
            return true;
        }
        return false;
      });
    };
    bool stopped = false;
    for (int i = 0; i < kMessages; ++i) {
      const bool tenth = i % 10 == 9;
      send("Cognira_Output_RAW", band_message(i, !(d == Disturbance::ChannelLeftOut && tenth)));
      std::this_thread::sleep_for(kPeriod);
      if (d == Disturbance::Stall && i % 10 == 5 && stopped) {
        ::kill(run.pid(), SIGCONT);
        stopped = false;
      }
      if (!tenth) continue;
      switch (d) {
        case Disturbance::BusPause:
          std::this_thread::sleep_for(kPause);
          if (i + 1 < kMessages) {
            // The group's score, low, once the message after the pause has
            // been taken.
            send("Cognira_Output_RAW", band_message(++i, true));
            EXPECT_TRUE(TestSupport::wait_for([&] { return synced(i); }, 30s)) << i << run.output();
            send("Analytics", R"([{"GroupId":1,"HealthScore":0.2}])");
            std::this_thread::sleep_for(kPeriod);
          }
          break;
        case Disturbance::Stall:
          // The feed goes on; the program takes its messages when it runs
          // again.
          ::kill(run.pid(), SIGSTOP);
          stopped = true;
          break;
        case Disturbance::EmptyMessage:
          send("Cognira_Output_RAW", "{}");
          break;
        case Disturbance::ChannelLeftOut:
          break;
      }
    }
    if (stopped) ::kill(run.pid(), SIGCONT);
    EXPECT_TRUE(TestSupport::wait_for([&] { return synced(kMessages - 1); }, 60s)) << run.output();
    // The fault message of a band message leaves just before its band
    // records, on another channel: the last but one alerts in every case.
    EXPECT_TRUE(TestSupport::wait_for([&] { return alerted_messages(async.texts()).count(kMessages - 2) > 0; }, 10s))
        << run.output();
    run.signal(SIGTERM);
    auto status = run.wait_exit(30s);
    EXPECT_TRUE(status.has_value());
    if (health) *health = health_alerts(async.texts());
    return alerted_messages(async.texts());
  }

  // Every message from `from` to the end.
  static std::set<int> from(int first) {
    std::set<int> out;
    for (int i = first; i < kMessages; ++i) out.insert(i);
    return out;
  }

  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"fault-holds-it"};
};

TEST_F(ApmFaultHolds, PausesOfTheBandMessagesHideNoFaultAndNoLowHealthScore) {
  int health = 0;
  EXPECT_EQ(feed(Disturbance::BusPause, &health), from(kFaultFrom + kWindowFill - 1));
  EXPECT_GE(health, 1) << "the low health score raised no alert";
}

TEST_F(ApmFaultHolds, StallsOfTheOutputProgramHideNoFault) {
  EXPECT_EQ(feed(Disturbance::Stall), from(kFaultFrom + kWindowFill - 1));
}

TEST_F(ApmFaultHolds, MessagesWithoutBandsHideNoFault) {
  EXPECT_EQ(feed(Disturbance::EmptyMessage), from(kFaultFrom + kWindowFill - 1));
}

// flow is left out of messages 39, 49, ...: back with 40, 50, ..., held for
// at most a return's hold (5 messages), then judged, and its fault alerts
// again with the first judged row (a row counts the readings judged), up
// to the next leave-out.
TEST_F(ApmFaultHolds, AChannelLeftOutOfOneMessageInTenAlertsAgainAfterEachReturn) {
  const std::set<int> alerted = feed(Disturbance::ChannelLeftOut);
  for (int left_out = kFaultFrom - 1; left_out + 10 < kMessages; left_out += 10) {
    // (The leave-out's own alert names the message before it.)
    for (int i = left_out + 1 + kReturnHold; i < left_out + 10; ++i) {
      EXPECT_TRUE(alerted.count(i)) << "no fault alert on message " << i << " after the return at "
                                    << left_out + 1 << "; alerted: " << ::testing::PrintToString(alerted);
    }
  }
}

}  // namespace
}  // namespace apm_fault_holds_5005_scenario
