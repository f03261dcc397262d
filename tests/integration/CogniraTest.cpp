// The built learning engine on a real bus, fed by the built feature-shaping
// program: sensor values published by hand become feeds, a training run
// (-train) stores enciphered models equal to the hand-computed ones and
// announces QVX_END, and an inference run on those files publishes bands
// every feed period that this (second) process deciphers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "cognira-it-api-key-0123456789abcdef";

std::string config() {
  return R"({
  "General": {"APIkey": ")" + std::string(kApiKey) + R"(", "Hidden_Featrix_Record": false},
  "AI_general": {"AiFeedRate": 200, "SplitCounter": 1, "TrainingSecs": 5, "BoundsLimit": true,
                 "InitialPeriodSecs": 0},
  "Outlane": {"SendRaw": true},
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false}}],
  "Channels": [
    {"ChanId": 1, "ChanName": "flow", "Group": 1, "SampleRate": 200, "SensID": 1,
     "SensName": "Flow", "FE_order": [], "InputLocation": "127.0.0.1:5005",
     "AILocation": "127.0.0.1:5005", "MeanCalGain": 0.5, "StdCalGain": 0.5, "SigmaWarn": 4,
     "SigmaAlert": 5}
  ]})";
}

TestSupport::ProgramRunner start(const fs::path& root, const std::string& program,
                                 std::vector<std::string> args) {
  TestSupport::ProgramRunner::Options options;
  options.args = std::move(args);
  options.cwd = root;
  return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/" + program, options);
}

int exit_status(TestSupport::ProgramRunner& run, std::chrono::milliseconds timeout) {
  auto status = run.wait_exit(timeout);
  return status ? TestSupport::exit_code(*status) : -1;
}

std::string deciphered_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto plain = SafeRedis::decrypt_model_bytes(SafeRedis::bus_key(), bytes);
  return plain ? plain.value() : "(undecipherable)";
}

// The messages of one channel, received through the wrapper.
class Listener {
 public:
  Listener(const SafeRedis::RedisClient& client, const std::string& channel)
      : subscription_(SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt)),
        thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto got = SafeRedis::Subscriber(subscription_, SafeRedis::Custom_decrypt, stop);
            if (!got) continue;
            std::lock_guard lock(mutex_);
            messages_.push_back(got.value());
          }
        }) {}
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  SafeRedis::Subscription subscription_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::jthread thread_;
};

class CogniraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("config/config.json", config());
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
  }
  void sensor(int value) const {
    server.command({"PUBLISH", "SensorValues", R"({"1":[)" + std::to_string(value) + "]}"});
  }
  // The plain heartbeat copy that only training and inference cycles write
  // in enciphered mode: the full nanosecond count.
  std::string wide_heartbeat() const {
    std::string v = server.command({"GET", "Quorvex_Nano_TS"});
    return v.size() >= 18 && v[0] != '-' && v[0] != '(' ? v : std::string();
  }
  std::vector<std::string> redis() const { return {"-redis", server.address()}; }

  TestSupport::RedisServer server;
  TestSupport::TempDir root{"cognira-it"};
};

TEST_F(CogniraProgram, TrainsFromFeaturesThenPublishesBandsOnTheStoredModels) {
  SafeRedis::RedisClient client(server.address());
  Listener end(client, "QVX_END");
  auto featrix = start(root.path(), "Featrix", redis());
  ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 30000)) << featrix.errors();

  // Training: one sensor value per engine cycle, the next one sent once the
  // cycle's heartbeat is seen (the engine reads the feed at the start of
  // its next cycle, a feed period later).
  std::vector<std::string> train_args = redis();
  train_args.push_back("-train");
  auto trainer = start(root.path(), "Cognira", train_args);
  const std::string feed_channel =
      SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "featrix_data_feed");
  ASSERT_TRUE(server.wait_for_subscribers(feed_channel, 1, 30000)) << trainer.errors();
  sensor(1);
  std::string last;
  for (int sample = 2; sample <= 7; ++sample) {
    ASSERT_TRUE(TestSupport::wait_for(
        [&] {
          std::string now = wide_heartbeat();
          if (now.empty() || now == last) return false;
          last = now;
          return true;
        },
        30s))
        << "cycle " << sample - 2 << "\n" << trainer.output() << trainer.errors();
    if (sample <= 6) sensor(sample);
  }
  EXPECT_EQ(exit_status(trainer, 30s), 0) << trainer.errors();
  const fs::path models = root.path() / "data/models";
  EXPECT_EQ(deciphered_file(models / "P_1"), "[4.000600]");
  EXPECT_EQ(deciphered_file(models / "model_1"), "[1.320635]");
  EXPECT_EQ(deciphered_file(models / "bound_limit"), "[14.262375,-7.262375]");
  ASSERT_TRUE(TestSupport::wait_for([&] { return !end.messages().empty(); }, 10s));
  EXPECT_EQ(end.messages().size(), 1u);
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(models)) {
    if (e.path().filename().string().front() == '.') leftovers.push_back(e.path().string());
  }
  EXPECT_TRUE(leftovers.empty());

  // Inference on the stored files, fed every feed period.
  Listener bands(client, "Cognira_Output");
  Listener raw_bands(client, "Cognira_Output_RAW");
  auto engine = start(root.path(), "Cognira", redis());
  std::jthread feeder([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested() && i < 600; ++i) {
      sensor(3 + i % 3);
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(TestSupport::wait_for([&] { return bands.messages().size() >= 3; }, 60s))
      << engine.output() << engine.errors();
  feeder.request_stop();
  for (const std::string& text : bands.messages()) {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << text;
    ASSERT_TRUE(doc.contains("1") && doc["1"].contains("flow")) << text;
    const auto& b = doc["1"]["flow"];
    EXPECT_EQ(b.size(), 3u) << text;
    const double U = b["U"].get<double>(), R = b["R"].get<double>(), L = b["L"].get<double>();
    EXPECT_GE(U, L) << text;
    EXPECT_LE(U, 14.262375 + 1e-5) << text;
    EXPECT_GE(L, -7.262375 - 1e-5) << text;
    EXPECT_GE(R, 3) << text;
    EXPECT_LE(R, 5) << text;
  }
  EXPECT_FALSE(raw_bands.messages().empty());
  EXPECT_NE(engine.output().find("quorVex network START: "), std::string::npos);

  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(engine, 30s), 2);
  EXPECT_EQ(exit_status(featrix, 30s), 2);
  for (auto* run : {&trainer, &engine}) {
    EXPECT_EQ(run->output().find(kApiKey), std::string::npos);
    EXPECT_EQ(run->output().find(SafeRedis::bus_key()), std::string::npos);
  }
}

TEST_F(CogniraProgram, RefusesBadSwitchesAndSettingsAtStart) {
  {
    auto run = start(root.path(), "Cognira", {"-no-such-switch"});
    EXPECT_EQ(exit_status(run, 30s), 2);
    EXPECT_NE(run.errors().find("Used to initiate training mode"), std::string::npos) << run.errors();
  }
  {
    auto run = start(root.path(), "Cognira", {"-redis", "localhost"});
    EXPECT_EQ(exit_status(run, 30s), 1);
    EXPECT_NE(run.errors().find("Invalid redis location flag"), std::string::npos) << run.errors();
  }
  auto cfg = nlohmann::json::parse(config());
  cfg["Channels"][0]["MeanCalGain"] = 2;
  root.write("config/config.json", cfg.dump());
  auto run = start(root.path(), "Cognira", redis());
  EXPECT_EQ(exit_status(run, 30s), 1);
  EXPECT_NE(run.errors().find("Channel flow: MeanCalGain must lie in [0, 1]"), std::string::npos)
      << run.errors();
  EXPECT_TRUE(fs::exists(root.path() / "data/logs/quorvex_Engine_infer"));
}

}  // namespace
