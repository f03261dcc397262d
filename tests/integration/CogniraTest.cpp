// The built learning engine on a real bus, fed by the built feature-shaping
// program: sensor values published by hand become feeds, a training run
// (-train) stores enciphered models equal to the hand-computed ones and
// announces QVX_END, and an inference run on those files publishes bands
// every feed period that this (second) process deciphers. Then the engine
// fed by hand: hostile feed messages, a feed that stops and comes back in
// inference and in training, a reading refused as too large, and the
// settings refused at start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/EngineLines.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace cognira_scenario {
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

// The resident memory of a running process, in kB (0 when unreadable).
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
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
  // The engine takes the latest feed value of every channel at the start of
  // each cycle, whether or not a new one came: a sample reaches the right
  // training period only when it comes through the feature-shaping program
  // within the feed period that follows the heartbeat that asked for it.
  // Nothing tells the test when the engine has it, so the feed period is
  // what gives the two programs the time: under emulation on a machine
  // loaded four times over that round took up to half a second, well over
  // the 200 ms of the other cases.
  const std::chrono::milliseconds period = TestSupport::emulated() ? 3000ms : 1000ms;
  auto cfg = nlohmann::json::parse(config());
  cfg["AI_general"]["AiFeedRate"] = period.count();
  root.write("config/config.json", cfg.dump());
  SafeRedis::RedisClient client(server.address());
  Listener end(client, "QVX_END");
  Listener feed(client, "featrix_data_feed");
  auto featrix = start(root.path(), "Featrix", redis());
  ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 30000)) << featrix.errors();

  // Training: one sensor value per engine cycle, the next one sent once the
  // cycle's heartbeat is seen (the engine reads the feed at the start of
  // its next cycle, a feed period later). How long each value took to come
  // out of the feature-shaping program is kept for the failure messages.
  std::vector<std::string> train_args = redis();
  train_args.push_back("-train");
  auto trainer = start(root.path(), "Cognira", train_args);
  const std::string feed_channel =
      SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "featrix_data_feed");
  ASSERT_TRUE(server.wait_for_subscribers(feed_channel, 2, 30000)) << trainer.errors();
  sensor(1);
  std::string last;
  std::string feed_delays =
      "feed period " + std::to_string(period.count()) + " ms; each value came out as a feed after";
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
    if (sample > 6) break;
    const auto asked = std::chrono::steady_clock::now();
    sensor(sample);
    const bool came = TestSupport::wait_for(
        [&] { return feed.messages().size() >= static_cast<std::size_t>(sample); }, 30s);
    feed_delays += came ? " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - asked)
                                                   .count()) +
                              " ms"
                        : " (none)";
  }
  EXPECT_EQ(exit_status(trainer, 30s), 0) << trainer.errors();
  const fs::path models = root.path() / "data/models";
  EXPECT_EQ(deciphered_file(models / "P_1"), "[4.000600]") << feed_delays;
  EXPECT_EQ(deciphered_file(models / "model_1"), "[1.320635]") << feed_delays;
  EXPECT_EQ(deciphered_file(models / "bound_limit"), "[14.262375,-7.262375]") << feed_delays;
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
  {
    // The learning engine's lines carry the time to the second, no fraction.
    std::ifstream log(root.path() / "data/logs/quorvex_Engine_infer");
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[)");
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    }
    EXPECT_GE(lines, 2);
  }

  // Settings that size a loop or the memory, refused before the first
  // cycle (today: 1 300 cycles a second, or an uncaught bad_alloc).
  struct Case {
    const char* section;
    const char* key;
    double value;
    const char* line;
  };
  const Case cases[] = {
      {"AI_general", "AiFeedRate", 0, "AI_general.AiFeedRate must be at least 1 millisecond (it is 0)"},
      {"AI_general", "AiFeedRate", -5, "AI_general.AiFeedRate must be at least 1 millisecond (it is -5)"},
      {"AI_general", "SplitCounter", 30000, "AI_general.SplitCounter 30000 makes the engine's matrices"},
      {"AI_general", "StalePeriods", 0, "AI_general.StalePeriods must be at least 1 (it is 0)"},
      {"Channels", "SigmaWarn", 1e39, "Channel flow: SigmaWarn must lie within the 32-bit float range"},
  };
  for (const Case& c : cases) {
    auto bad = nlohmann::json::parse(config());
    auto& section = std::string(c.section) == "Channels" ? bad["Channels"][0] : bad[c.section];
    if (c.value == static_cast<int>(c.value)) {
      section[c.key] = static_cast<int>(c.value);
    } else {
      section[c.key] = c.value;
    }
    root.write("config/config.json", bad.dump());
    std::vector<std::string> args = redis();
    args.push_back("-train");
    auto refused = start(root.path(), "Cognira", args);
    EXPECT_EQ(exit_status(refused, 30s), 1) << c.line;
    EXPECT_NE(refused.errors().find(c.line), std::string::npos) << refused.errors();
  }
}

// The engine fed by hand, without the feature-shaping program: two
// channels in two groups, models that predict the newest value.
class CogniraFedByHand : public CogniraProgram {
 protected:
  void SetUp() override {
    CogniraProgram::SetUp();
    auto cfg = nlohmann::json::parse(config());
    cfg["AI_general"]["StalePeriods"] = 5;
    cfg["Channels"].push_back(cfg["Channels"][0]);
    cfg["Channels"][1]["ChanName"] = "fan";
    cfg["Channels"][1]["Group"] = 2;
    cfg["AI_general"]["BoundsLimit"] = false;
    root.write("config/config.json", cfg.dump());
    for (const char* name : {"data/models/model_1", "data/models/model_2"}) {
      auto model = SafeRedis::encrypt_model_bytes(SafeRedis::bus_key(), "[1.000000]");
      ASSERT_TRUE(model.ok());
      root.write(name, model.value());
    }
  }
  // Publishes {"flow":..,"fan":..} (the channels switched on) on both feeds
  // every 50 ms while it lives; flow is 1e20 while flow_huge is set.
  void feed_while_on() {
    feeder = std::jthread([this](std::stop_token stop) {
      SafeRedis::RedisClient client(server.address());
      for (int i = 0; !stop.stop_requested(); ++i) {
        nlohmann::json feed = nlohmann::json::object();
        if (flow_on) feed["flow"] = flow_huge ? 1e20 : 3 + i % 3;
        if (fan_on) feed["fan"] = 7 + i % 2;
        if (!feed.empty()) {
          SafeRedis::Publish(client, "featrix_data_feed", feed.dump(), SafeRedis::Custom_encrypt);
          SafeRedis::Publish(client, "featrix_data_feed_raw", feed.dump(), SafeRedis::Custom_encrypt);
          if (flow_on && flow_huge) ++huge_sent;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  TestSupport::ProgramRunner start_engine(bool train) {
    std::vector<std::string> args = redis();
    if (train) args.push_back("-train");
    return start(root.path(), "Cognira", args);
  }
  bool feed_subscribed() const {
    return server.wait_for_subscribers(SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "featrix_data_feed"), 1,
                                       30000);
  }
  static std::string groups_of(const std::string& message) {
    std::string out;
    auto doc = nlohmann::json::parse(message, nullptr, false);
    if (doc.is_object()) {
      for (const auto& [gid, channels] : doc.items()) out += gid;
    }
    return out;
  }

  std::atomic<bool> flow_on{true}, fan_on{true}, flow_huge{false};
  std::atomic<int> huge_sent{0};  // feed messages sent with flow at 1e20
  std::jthread feeder;
};

// A 1 MB feed message nested 500 000 deep, on both feeds: refused with a
// line (today: a crash, and without it 5.6 MB kept per message); the
// engine goes on, and its memory does not grow with such messages.
TEST_F(CogniraFedByHand, AHostileDeeplyNestedFeedMessageIsRefusedAndMemoryStaysBounded) {
  SafeRedis::RedisClient client(server.address());
  Listener bands(client, "Cognira_Output");
  auto engine = start_engine(false);
  ASSERT_TRUE(feed_subscribed()) << engine.errors();
  feed_while_on();
  ASSERT_TRUE(TestSupport::wait_for([&] { return bands.messages().size() >= 5; }, 60s)) << engine.output();
  const long before = resident_kb(engine.pid());
  ASSERT_GT(before, 0);

  const std::string hostile =
      R"({"flow":)" + std::string(500000, '[') + std::string(500000, ']') + R"(,"fan":1e30})";
  ASSERT_LT(hostile.size(), 1024u * 1024u);
  for (int i = 0; i < 30; ++i) {
    SafeRedis::Publish(client, "featrix_data_feed", hostile, SafeRedis::Custom_encrypt);
    SafeRedis::Publish(client, "featrix_data_feed_raw", hostile, SafeRedis::Custom_encrypt);
  }
  for (const char* feed : {"featrix_data_feed:", "featrix_data_feed_raw:"}) {
    EXPECT_TRUE(engine.wait_for_output(std::string(feed) +
                                           " message refused: JSON nested deeper than 512 levels (10 refused so far)",
                                       60s))
        << engine.output();
  }
  const std::size_t seen = bands.messages().size();
  ASSERT_TRUE(TestSupport::wait_for([&] { return bands.messages().size() >= seen + 5; }, 60s))
      << engine.output() << engine.errors();
  EXPECT_FALSE(engine.exited());
  const long after = resident_kb(engine.pid());
  EXPECT_LT(after - before, 30 * 1024) << before << " kB before, " << after << " kB after";
  // The readings between the hostile messages went on as before.
  const auto last = nlohmann::json::parse(bands.messages().back());
  EXPECT_GE(last["1"]["flow"]["R"].get<double>(), 3);
  EXPECT_LE(last["1"]["flow"]["R"].get<double>(), 5);
  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(engine, 30s), 2);
}

// flow stops, then fan too, then both come back: a channel not renewed for
// more than five feed periods leaves the band messages (its group with it,
// and the message when no group is left), the heartbeat goes on, and each
// change is on the console once.
TEST_F(CogniraFedByHand, AStoppedFeedStopsTheBandsOfItsChannelsUntilReadingsComeBack) {
  SafeRedis::RedisClient client(server.address());
  Listener bands(client, "Cognira_Output");
  Listener raw_bands(client, "Cognira_Output_RAW");
  auto engine = start_engine(false);
  ASSERT_TRUE(feed_subscribed()) << engine.errors();
  feed_while_on();
  auto message_with = [&](const Listener& l, const std::string& groups, std::size_t from) {
    return TestSupport::wait_for(
        [&] {
          auto m = l.messages();
          for (std::size_t i = from; i < m.size(); ++i) {
            if (groups_of(m[i]) == groups) return true;
          }
          return false;
        },
        60s);
  };
  ASSERT_TRUE(message_with(bands, "12", 0)) << engine.output();

  flow_on = false;
  ASSERT_TRUE(message_with(bands, "2", 0)) << engine.output();
  ASSERT_TRUE(message_with(raw_bands, "2", 0)) << engine.output();
  // From the first message without flow on, none carries it.
  std::this_thread::sleep_for(1s);
  for (const Listener* l : {&bands, &raw_bands}) {
    const auto m = l->messages();
    std::size_t first = 0;
    while (first < m.size() && groups_of(m[first]) != "2") ++first;
    for (std::size_t i = first; i < m.size(); ++i) EXPECT_EQ(groups_of(m[i]), "2") << m[i];
  }

  fan_on = false;
  EXPECT_TRUE(engine.wait_for_output("channel fan: no new reading for more than 5 feed periods", 60s))
      << engine.output();
  // No band message at all now, while the heartbeat keeps moving.
  std::this_thread::sleep_for(500ms);
  const std::size_t quiet = bands.messages().size();
  std::set<std::string> beats;
  for (int i = 0; i < 15; ++i) {
    beats.insert(wide_heartbeat());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(bands.messages().size(), quiet);
  EXPECT_GE(beats.size(), 4u);

  flow_on = true;
  fan_on = true;
  ASSERT_TRUE(message_with(bands, "12", quiet)) << engine.output();
  // The two come back at once: one line may name both.
  const auto said = [](const TestSupport::ProgramRunner& p, const char* channel, const char* what) {
    return TestSupport::engine_lines_of(p.output(), channel, what).size();
  };
  ASSERT_TRUE(TestSupport::wait_for([&] { return said(engine, "fan", ": readings are back") > 0; }, 60s))
      << engine.output();
  const std::string out = engine.output();
  EXPECT_EQ(TestSupport::occurrences(out, "[INFO]: channel flow: no new reading for more than 5 feed periods; it "
                                          "is stale: no band and no training until its readings come back"),
            1u)
      << out;
  EXPECT_EQ(said(engine, "flow", ": readings are back"), 1u) << out;
  EXPECT_EQ(TestSupport::occurrences(out, "channel fan: no new reading"), 1u) << out;
  EXPECT_EQ(said(engine, "fan", ": readings are back"), 1u) << out;
  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(engine, 30s), 2);
}

// flow's sensor sends 1e20, which the engine cannot hold: from the first
// band message after the refusal, flow is in none (nor is its raw band),
// though it is renewed every period, and it is back once readings are taken
// again; each change is on the console once.
TEST_F(CogniraFedByHand, ARefusedReadingLeavesItsChannelOutAtOnceUntilReadingsAreTaken) {
  SafeRedis::RedisClient client(server.address());
  Listener bands(client, "Cognira_Output");
  Listener raw_bands(client, "Cognira_Output_RAW");
  auto engine = start_engine(false);
  ASSERT_TRUE(feed_subscribed()) << engine.errors();
  feed_while_on();
  auto message_with = [&](const Listener& l, const std::string& groups, std::size_t from) {
    return TestSupport::wait_for(
        [&] {
          auto m = l.messages();
          for (std::size_t i = from; i < m.size(); ++i) {
            if (groups_of(m[i]) == groups) return true;
          }
          return false;
        },
        60s);
  };
  ASSERT_TRUE(message_with(bands, "12", 0)) << engine.output();
  const std::string refused_line =
      "[INFO]: channel flow: its readings are refused (beyond 1.844674e+19); it is left out until a reading is taken";
  flow_huge = true;
  ASSERT_TRUE(TestSupport::wait_for([&] { return huge_sent > 0; }, 60s));
  const std::size_t normal_from = bands.messages().size(), raw_from = raw_bands.messages().size();
  ASSERT_TRUE(engine.wait_for_output(refused_line, 60s)) << engine.output();
  // Ten feed periods, twice the stale limit: flow is renewed, but with
  // values the engine refuses.
  for (const auto& [listener, start] : {std::pair{&bands, normal_from}, std::pair{&raw_bands, raw_from}}) {
    const Listener* l = listener;
    const std::size_t from = start;
    ASSERT_TRUE(TestSupport::wait_for([&] { return l->messages().size() >= from + 10; }, 60s)) << engine.output();
    const auto m = l->messages();
    // At most the message of the cycle then under way and one still on its
    // way carry flow (its value before the refusal); from the first without
    // it, none has it (a stale channel would be carried five feed periods).
    std::size_t first = from;
    while (first < m.size() && groups_of(m[first]) != "2") ++first;
    EXPECT_LE(first, from + 2) << m[from];
    for (std::size_t i = first; i < m.size(); ++i) EXPECT_EQ(groups_of(m[i]), "2") << m[i];
  }
  EXPECT_TRUE(engine.wait_for_output("featrix_data_feed: channel flow: reading 1.000000e+20 refused", 1s))
      << engine.output();

  flow_huge = false;
  ASSERT_TRUE(message_with(bands, "12", normal_from)) << engine.output();
  ASSERT_TRUE(message_with(raw_bands, "12", raw_from)) << engine.output();
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return !TestSupport::engine_lines_of(engine.output(), "flow", ": readings are back").empty(); }, 60s))
      << engine.output();
  const std::string out = engine.output();
  EXPECT_EQ(TestSupport::occurrences(out, refused_line), 1u) << out;
  EXPECT_EQ(TestSupport::engine_lines_of(out, "flow", ": readings are back").size(), 1u) << out;
  EXPECT_EQ(TestSupport::occurrences(out, "no new reading"), 0u) << out;
  server.command({"PUBLISH", "Activation_Result", "Terminate"});
  EXPECT_EQ(exit_status(engine, 30s), 2);
}

// The feed stops a few periods into a training run: the run waits (no
// model from a frozen value) and finishes once readings come back.
TEST_F(CogniraFedByHand, TrainingWaitsWhileTheFeedIsStale) {
  auto cfg = nlohmann::json::parse(root.read("config/config.json"));
  cfg["AI_general"]["TrainingSecs"] = 12;
  root.write("config/config.json", cfg.dump());
  fs::remove(root.path() / "data/models/model_1");
  fs::remove(root.path() / "data/models/model_2");
  auto trainer = start_engine(true);
  ASSERT_TRUE(feed_subscribed()) << trainer.errors();
  feed_while_on();
  ASSERT_TRUE(trainer.wait_for_output("START TRAINING MODELS:", 60s)) << trainer.output() << trainer.errors();
  flow_on = false;
  fan_on = false;
  ASSERT_TRUE(trainer.wait_for_output("training waits for a fresh reading of every channel", 60s))
      << trainer.output() << trainer.errors();
  // Both stopped at once: one line may name both.
  EXPECT_TRUE(TestSupport::wait_for(
      [&] { return !TestSupport::engine_lines_of(trainer.output(), "flow", ": no new reading").empty(); }, 1s))
      << trainer.output();
  // Held there: no model while the feed is stale.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(trainer.exited()) << trainer.output() << trainer.errors();
  EXPECT_FALSE(fs::exists(root.path() / "data/models/model_1"));
  flow_on = true;
  fan_on = true;
  EXPECT_EQ(exit_status(trainer, 60s), 0) << trainer.output() << trainer.errors();
  EXPECT_TRUE(fs::exists(root.path() / "data/models/model_1"));
  EXPECT_TRUE(fs::exists(root.path() / "data/models/model_2"));
  const std::string out = trainer.output();
  EXPECT_EQ(TestSupport::occurrences(out, "[INFO]: training waits for a fresh reading of every channel ("), 1u) << out;
  EXPECT_EQ(TestSupport::occurrences(out, "[INFO]: training goes on"), 1u) << out;
}

}  // namespace
}  // namespace cognira_scenario
