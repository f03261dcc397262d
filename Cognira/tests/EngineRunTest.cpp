// Whole runs of the engine against a real redis-server (pass-through
// crypto), with time moved by hand: a training run storing the models and
// ending with QVX_END, an inference run publishing bands, the control key,
// stale and faulty feed values, and model files that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "EngineRun.h"
#include "Logging_Core/Logger.h"
#include "ModelFiles.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Cognira;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";

// The real bus, with every call noted in order.
class RecordingBus final : public EngineBus {
 public:
  RecordingBus(std::unique_ptr<EngineBus> real, std::vector<std::string>& events)
      : real_(std::move(real)), events_(events) {}
  void heartbeat(std::int64_t ts) override {
    events_.push_back("hb");
    real_->heartbeat(ts);
  }
  std::optional<std::string> read_reset() override { return real_->read_reset(); }
  void write_reset(const std::string& v) override { real_->write_reset(v); }
  void publish(std::size_t pool, const std::string& ch, const std::string& p) override {
    events_.push_back(ch + " " + p);
    real_->publish(pool, ch, p);
  }
  void mset(std::size_t pool, const std::vector<std::pair<std::string, double>>& pairs) override {
    events_.push_back("mset");
    real_->mset(pool, pairs);
  }
  void publish_end(const std::string& p) override {
    events_.push_back("end");
    real_->publish_end(p);
  }

 private:
  std::unique_ptr<EngineBus> real_;
  std::vector<std::string>& events_;
};

// A manual clock whose every sleep first runs the test's hook (the feed
// and the control key change between cycles).
class ScriptedTime final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    ++sleeps;
    if (hook) hook(sleeps);
    return clock.sleep_for(d, stop);
  }
  TestSupport::ManualClock clock;
  std::function<void(int)> hook;
  int sleeps = 0;
};

class EngineRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values("QUORVEX_580", "00:11:22:33:44:55", "engine-run-test");
    mode.model_dir = dir.path().string() + "/models/";
    mode.redis = server.address();
    mode.solve_pauses = false;
    settings.AiFeedRate = 50;
    settings.SplitCounter = 1;
    settings.SendRaw = false;
  }
  void add_channel(const std::string& name, double g0, double g1, double sigma) {
    settings.Channels.push_back({name, 1, server.address(), server.address(), g0, g1, sigma, 5});
  }
  void feed_value(const std::string& json) { ASSERT_TRUE(feed.store_object(json).ok()); }
  EngineRun make_run() {
    if (!freshness) freshness.emplace(stale_limit(settings));
    if (!freshness_lines) freshness_lines.emplace(settings.StalePeriods);
    EngineContext c;
    c.settings = &settings;
    c.mode = &mode;
    c.feed = &feed;
    c.raw = &raw;
    c.flags = &flags;
    c.histories = &histories;
    c.freshness = &*freshness;
    c.freshness_lines = &*freshness_lines;
    c.make_bus = [this](const RunTables& t) -> std::unique_ptr<EngineBus> {
      return std::make_unique<RecordingBus>(std::make_unique<RedisBus>(mode.redis, t.IPpool_sink),
                                            events);
    };
    c.clock = &time.clock;
    c.sleeper = &time;
    c.bus_key = kKey;
    c.console = &console;
    return EngineRun(c);
  }
  // Per cycle from 1 on: the groups of its band message ("" for none), as
  // the heartbeat closes each cycle.
  std::vector<std::string> groups_per_cycle(const std::string& channel = "Cognira_Output") const {
    std::vector<std::string> groups;
    std::string current;
    for (const auto& e : events) {
      if (e.rfind(channel + " ", 0) == 0) {
        auto doc = nlohmann::json::parse(e.substr(channel.size() + 1));
        for (const auto& [gid, channels] : doc.items()) current += gid;
      } else if (e == "hb") {
        groups.push_back(current);
        current.clear();
      }
    }
    return groups;
  }
  std::string model_path(const std::string& name) const { return mode.model_dir + name; }
  std::string file_text(const std::string& name) const {
    auto m = read_matrix_file(model_path(name), kKey, -1, name == "bound_limit" ? 2 : 1);
    return m ? model_array_to_bytes(FtoS2D(m.value())) : m.error().text;
  }

  TestSupport::RedisServer server;
  TestSupport::TempDir dir{"cognira-run"};
  Settings settings;
  RunMode mode;
  const std::vector<std::string> names{"flow", "pump", "fan", "valve", "a", "b", "c"};
  LatestValues feed{names, "featrix_data_feed"}, raw{names, "featrix_data_feed_raw"};
  IntakeFlags flags;
  ScaleHistories histories;
  std::optional<FeedFreshness> freshness;
  std::optional<FreshnessLines> freshness_lines;
  ScriptedTime time;
  std::ostringstream console;
  std::vector<std::string> events;
};

TEST_F(EngineRunTest, TrainingStoresGoldenModelsThenAnnouncesTheEnd) {
  add_channel("flow", 0.5, 0.5, 4);
  settings.TrainingSecs = 5;
  settings.BoundsLimit = true;
  mode.train = true;
  SafeRedis::RedisClient client(server.address());
  auto end = client.subscribe("QVX_END");
  ASSERT_TRUE(end.ok());
  feed_value(R"({"flow":1})");
  time.hook = [&](int n) { feed_value(R"({"flow":)" + std::to_string(n + 1) + "}"); };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Trained) << run.fatal_text();
  EXPECT_TRUE(flags.enoughData.load());
  EXPECT_EQ(events, (std::vector<std::string>{"hb", "hb", "hb", "hb", "hb", "hb", "end"}));
  EXPECT_EQ(file_text("model_1"), "[1.320635]");
  EXPECT_EQ(file_text("P_1"), "[4.000600]");
  EXPECT_EQ(file_text("BMat_1"), "[5.283334]");
  EXPECT_EQ(file_text("bound_limit"), "[14.262375,-7.262375]");
  EXPECT_FALSE(fs::exists(model_path("Smodel_singular_1")));
  auto message = end.value().receive_for(10s);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message.value(), server.command({"GET", "Quorvex_Nano_TS"}));
  EXPECT_EQ(console.str(), ".....\n");
  EXPECT_EQ(dir.read("models/channelNames"), "flow\n");
}

TEST_F(EngineRunTest, SetUpAndCycleLogLines) {
  add_channel("pump", 0.5, 0.5, 4);
  add_channel("fan", 0.5, 0.5, 4);
  add_channel("valve", 0.5, 0.5, 4);
  settings.Channels[1].Group = 2;
  settings.TrainingSecs = 1;
  mode.train = true;
  feed_value(R"({"pump":1,"fan":2,"valve":3.5})");
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_train", 10, 10));
    EngineRun run = make_run();
    EXPECT_EQ(run.run(), RunEnd::Trained) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_train");
  }
  // Each text ends its line exactly as written (a trailing line break in
  // the text is the line's own).
  for (const std::string& line : std::vector<std::string>{
           "[INFO]=====START NEW LOG=====\n", "[INFO]channelDim = 3\n", "[INFO]groupPool=[1 2]\n",
        "[INFO]ctable:[0 2] \n", "[INFO]ctable:[1] \n", "[INFO]pooLen_sink1\n",
        "[INFO]Create connection for" + server.address() + "\n",
        "[INFO]IPool_sink: [" + server.address() + "]\n", "[INFO]Row2Pool_Sink: [0 0 0]\n",
        "[INFO]groupDim = 2 \n", "[INFO][mainX] Loaded Data\n", "[INFO]groupPool [1 2]\n",
        "[INFO]ctable [[0 2] [1]]\n", "[INFO]result [1.000000 2.000000 3.500000]\n",
        "[INFO][mainX] updating ts\n", "[INFO]: START TRAINING MODELS:  \n",
        "[INFO][mainX] finished processing data\n", "[INFO]possible co-linear features\n",
        "[INFO]: finished building the predefined model\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n--- log:\n" << log;
  }
  EXPECT_LT(log.find("ctable:[0 2]"), log.find("pooLen_sink1"));
  EXPECT_LT(log.find("START TRAINING MODELS"), log.find("finished building"));
}

TEST_F(EngineRunTest, TrainingEndedByResetLeavesNoModelsButKeepsOtherFiles) {
  add_channel("flow", 0.5, 0.5, 4);
  add_channel("fan", 0.5, 0.5, 4);
  settings.Channels[1].Group = 2;
  settings.TrainingSecs = 5;
  settings.BoundsLimit = true;
  mode.train = true;
  fs::create_directories(mode.model_dir);
  for (const char* name : {"model_1", "P_1", "BMat_1", "model_2", "bound_limit", "Smodel_singular_1"}) {
    ASSERT_TRUE(writeCSV2Df(model_path(name), Matrix{{1}}, kKey).ok());
  }
  feed_value(R"({"flow":1,"fan":2})");
  server.command({"SET", "reset", "1"});
  for (int runs = 1; runs <= 2; ++runs) {
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset);
    EXPECT_EQ(run.counter(), 0);
    EXPECT_EQ(server.command({"GET", "reset"}), "0");
    server.command({"SET", "reset", "1"});
  }
  for (const char* gone : {"model_1", "P_1", "BMat_1", "model_2"}) {
    EXPECT_FALSE(fs::exists(model_path(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists(model_path("bound_limit")));
  EXPECT_TRUE(fs::exists(model_path("Smodel_singular_1")));
  EXPECT_EQ(dir.read("models/channelNames"), "flow,fan\nflow,fan\n");
}

TEST_F(EngineRunTest, InferencePublishesBoundedBandsAndStampsFromTheSecondCycle) {
  add_channel("flow", 0.5, 0.5, 2);
  settings.BoundsLimit = true;
  settings.AiFeedRate = 1000;  // every cycle a second later: the stamps tell the cycles apart
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  ASSERT_TRUE(writeCSV2Df(model_path("bound_limit"), Matrix{{12.5f, 11}}, kKey).ok());
  SafeRedis::RedisClient client(server.address());
  auto out = client.subscribe("Cognira_Output");
  ASSERT_TRUE(out.ok());
  const std::vector<int> samples{10, 11, 13, 12, 12};
  feed_value(R"({"flow":10})");
  std::string first_stamp;
  time.hook = [&](int n) {
    if (n < 5) feed_value(R"({"flow":)" + std::to_string(samples[static_cast<std::size_t>(n)]) + "}");
    if (n == 2) first_stamp = server.command({"GET", "flow_TimeStamp"});
    if (n == 4) server.command({"SET", "reset", "1"});
  };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
  const std::vector<std::string> expected{
      R"({"1":{"flow":{"L":11,"R":11,"U":11.015}}})",
      R"({"1":{"flow":{"L":11,"R":13,"U":12.5}}})",
      R"({"1":{"flow":{"L":11.637628,"R":12,"U":12.5}}})",
      R"({"1":{"flow":{"L":12.485,"R":12,"U":12.5}}})"};
  for (const auto& want : expected) {
    auto got = out.value().receive_for(10s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), want);
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "Cognira_Output " + expected[0]);  // nothing before the first band
  EXPECT_EQ(events[1], "hb");
  EXPECT_EQ(events[2], "mset");
  // Four stamp writes: 0 first, then the seconds of two cycles before.
  EXPECT_EQ(first_stamp, "0");
  EXPECT_EQ(server.command({"GET", "flow_TimeStamp"}), "1700000002");  // taken at the end of cycle 2
}

// The engine stopped for five feed periods while the feed went on: the
// cycle after the stop comes late and finds five feed messages waiting; it
// and the next cycles, without a pause between them, take them one a cycle
// (the series goes on without a jump); the cycles of the five periods
// after it still look for messages that waited; then of two messages
// between two on-time cycles the earlier is passed over as before.
TEST_F(EngineRunTest, ALateCycleTakesTheReadingsThatWaitedOneACycle) {
  add_channel("flow", 0.5, 0.5, 2);
  settings.StalePeriods = 50;
  settings.SendRaw = true;  // the raw feed is caught up alike: raw = reading + 100
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  const auto feed_value = [this](const std::string& json) {
    EngineRunTest::feed_value(json);
    auto doc = nlohmann::json::parse(json);
    doc["flow"] = doc["flow"].get<double>() + 100;
    ASSERT_TRUE(raw.store_object(doc.dump()).ok());
  };
  feed_value(R"({"flow":10})");
  int sleeps_at_stall = 0;
  time.hook = [&](int n) {
    if (n <= 3) feed_value(R"({"flow":)" + std::to_string(10 + n) + "}");
    if (n == 4) {
      time.clock.advance(5 * std::chrono::milliseconds(settings.AiFeedRate));
      for (int v = 20; v < 25; ++v) feed_value(R"({"flow":)" + std::to_string(v) + "}");
      sleeps_at_stall = n;
    }
    if (n >= 5 && n <= 9) feed_value(R"({"flow":)" + std::to_string(25 + n) + "}");
    if (n == 10) {
      feed_value(R"({"flow":35})");
      feed_value(R"({"flow":36})");
    }
    if (n == 11) feed_value(R"({"flow":37})");
    if (n == 12) server.command({"SET", "reset", "1"});
  };
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_late", 10, 10));
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_late");
  }
  std::vector<double> readings, raw_readings;
  for (const auto& e : events) {
    const auto space = e.find(' ');
    if (space == std::string::npos) continue;
    const std::string channel = e.substr(0, space);
    if (channel != "Cognira_Output" && channel != "Cognira_Output_RAW") continue;
    auto doc = nlohmann::json::parse(e.substr(space + 1));
    (channel == "Cognira_Output" ? readings : raw_readings).push_back(doc["1"]["flow"]["R"].get<double>());
  }
  const std::vector<double> expected{11, 12, 13, 20, 21, 22, 23, 24, 30, 31, 32, 33, 34, 36, 37, 37};
  EXPECT_EQ(readings, expected);
  std::vector<double> raw_expected;
  for (double v : expected) raw_expected.push_back(v + 100);
  EXPECT_EQ(raw_readings, raw_expected);
  EXPECT_EQ(sleeps_at_stall, 4);
  EXPECT_EQ(time.sleeps, 12);  // the catch-up cycles do not pause
  EXPECT_NE(log.find("feed periods late: the feed messages that waited are taken one a cycle\n"), std::string::npos) << log;
  EXPECT_NE(log.find("5 feed messages waited: one a cycle\n"), std::string::npos)
      << log;
}

TEST_F(EngineRunTest, BoundedInferenceReadsTheLimitsEveryCycle) {
  add_channel("flow", 0.5, 0.5, 2);
  settings.BoundsLimit = true;
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  ASSERT_TRUE(writeCSV2Df(model_path("bound_limit"), Matrix{{12.5f, 11}}, kKey).ok());
  feed_value(R"({"flow":12})");
  time.hook = [&](int n) {
    if (n == 2) {
      ASSERT_TRUE(writeCSV2Df(model_path("bound_limit"), Matrix{{11.5f, 11}}, kKey).ok());
      server.command({"SET", "reset", "1"});
    }
  };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], R"(Cognira_Output {"1":{"flow":{"L":12,"R":12,"U":12}}})");
  EXPECT_EQ(events[3], R"(Cognira_Output {"1":{"flow":{"L":11.495,"R":12,"U":11.5}}})");
}

TEST_F(EngineRunTest, PauseStopsHeartbeatAndBandsUntilTheKeyMovesOn) {
  add_channel("flow", 0.5, 0.5, 2);
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  feed_value(R"({"flow":10})");
  std::vector<std::size_t> events_at_sleep;
  time.hook = [&](int n) {
    events_at_sleep.push_back(events.size());
    if (n == 1) server.command({"SET", "reset", "2"});
    if (n == 4) server.command({"SET", "reset", "0"});
    if (n == 5) server.command({"SET", "reset", "1"});
  };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Reset);
  // Sleeps: cycle 0's pace, three pause steps in cycle 1 (which then does
  // not pace: its period is over), cycle 2's pace; cycle 3 resets.
  EXPECT_EQ(time.sleeps, 5);
  EXPECT_EQ(run.counter(), 3);
  ASSERT_EQ(events_at_sleep.size(), 5u);
  EXPECT_EQ(events_at_sleep[1], events_at_sleep[3]);  // nothing during the pause
  // Running on models, the engine prints no dot: only the pause steps.
  EXPECT_EQ(console.str(), "PAUSE......PAUSE......PAUSE......");
  EXPECT_EQ(std::count(events.begin(), events.end(), "hb"), 3);
}

TEST_F(EngineRunTest, RestartReadDuringAPauseWaitsForTheNextCycle) {
  add_channel("flow", 0.5, 0.5, 2);
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  feed_value(R"({"flow":10})");
  time.hook = [&](int n) {
    if (n == 1) server.command({"SET", "reset", "2"});
    if (n == 2) server.command({"SET", "reset", "1"});  // read by the pause step
  };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Reset);
  // The pause of cycle 1 ends; cycle 2 still runs and then restarts.
  EXPECT_EQ(run.counter(), 2);
  EXPECT_EQ(time.sleeps, 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "hb"), 2);
  EXPECT_EQ(server.command({"GET", "reset"}), "0");
}

TEST_F(EngineRunTest, KeptTinyMissingAndOutOfRangeFeedValues) {
  add_channel("a", 0.5, 0.5, 2);
  add_channel("b", 0.5, 0.5, 2);
  add_channel("c", 0.5, 0.5, 2);  // never in the feed
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, kKey).ok());
  feed_value(R"({"a":1,"b":0.0000004})");
  time.hook = [&](int n) {
    if (n == 1) feed_value(R"({"a":2})");
    if (n == 2) feed_value(R"({"b":"text"})");
    if (n == 3) feed_value(R"({"a":1e39})");
    if (n == 3) server.command({"SET", "reset", "1"});
  };
  EngineRun run = make_run();
  // A value beyond the 32-bit range is refused at the intake: the run goes
  // on, and the channel is left out at once.
  ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
  EXPECT_EQ(run.counter(), 3);
  ASSERT_EQ(events.size(), 9u);
  // b stays at its last value (0), also when the feed sends it as text; c is left out.
  EXPECT_EQ(events[0], R"(Cognira_Output {"1":{"a":{"L":1,"R":2,"U":1},"b":{"L":0,"R":0,"U":0}}})");
  EXPECT_EQ(events[3].rfind(R"(Cognira_Output {"1":{"a":)", 0), 0u);
  EXPECT_NE(events[3].find(R"("b":{"L":0,"R":0,"U":0})"), std::string::npos) << events[3];
  EXPECT_EQ(events[6].find(R"("a":)"), std::string::npos) << events[6];
  EXPECT_NE(events[6].find(R"("b":)"), std::string::npos) << events[6];
  EXPECT_EQ(events[6].find(R"("c":)"), std::string::npos) << events[6];
}

// One reading far beyond any sensor reaches no running state: today's
// fault was a variance of +Inf that left the channel out of every later
// message.
TEST_F(EngineRunTest, AHugeReadingIsRefusedAndTheChannelGoesOn) {
  add_channel("flow", 0.5, 0.5, 2);
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  const std::vector<std::string> samples{"10", "11", "1e20", "12", "-1e30", "11", "12", "11"};
  feed_value(R"({"flow":10})");
  time.hook = [&](int n) {
    if (n < static_cast<int>(samples.size())) feed_value(R"({"flow":)" + samples[static_cast<std::size_t>(n)] + "}");
    if (n == 7) server.command({"SET", "reset", "1"});
  };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
  std::vector<std::string> bands;
  for (const auto& e : events) {
    if (e.rfind("Cognira_Output ", 0) == 0) bands.push_back(e);
  }
  // A refused reading leaves the channel (here the only one) out of that
  // cycle; the next reading brings it back.
  EXPECT_EQ(groups_per_cycle(), (std::vector<std::string>{"1", "", "1", "", "1", "1", "1"}));
  ASSERT_EQ(bands.size(), 5u);
  EXPECT_NE(bands[0].find(R"("R":11,)"), std::string::npos) << bands[0];
  EXPECT_NE(bands[1].find(R"("R":12,)"), std::string::npos) << bands[1];
  for (const auto& b : bands) EXPECT_EQ(b.rfind(R"(Cognira_Output {"1":{"flow":{"L":)", 0), 0u) << b;
}

TEST_F(EngineRunTest, TrainingTakesNoHugeReadingAndWritesNoValueThatIsNotFinite) {
  add_channel("flow", 0.5, 0.5, 4);
  settings.TrainingSecs = 5;
  settings.BoundsLimit = true;
  mode.train = true;
  // The models of a training run fed `samples`, one a cycle.
  auto train = [&](const std::vector<std::string>& samples) {
    fs::remove_all(mode.model_dir);
    freshness.reset();
    time.sleeps = 0;
    feed_value(R"({"flow":)" + samples[0] + "}");
    time.hook = [&](int n) {
      if (n < static_cast<int>(samples.size())) feed_value(R"({"flow":)" + samples[static_cast<std::size_t>(n)] + "}");
    };
    EngineRun run = make_run();
    EXPECT_EQ(run.run(), RunEnd::Trained) << run.fatal_text();
    EXPECT_EQ(time.sleeps, static_cast<int>(samples.size()) - 1);
    return file_text("bound_limit") + " " + file_text("model_1");
  };
  // A reading of 1e20 is refused: that cycle is no training period, the
  // training takes the next reading.
  const std::string kept = train({"1", "2", "3", "5", "6", "7"});
  EXPECT_EQ(kept.find("Inf"), std::string::npos) << kept;
  EXPECT_EQ(train({"1", "2", "3", "1e20", "5", "6", "7"}), kept);

  // A SigmaWarn near the top of the float range makes the bound infinite:
  // the run fails naming the channel, and writes no file at all.
  settings.Channels[0].SigmaWarn = 3e38;
  fs::remove_all(mode.model_dir);
  freshness.reset();
  time.sleeps = 0;
  feed_value(R"({"flow":1})");
  time.hook = [&](int n) { feed_value(R"({"flow":)" + std::to_string(n + 1) + "}"); };
  EngineRun run = make_run();
  ASSERT_EQ(run.run(), RunEnd::Fatal);
  EXPECT_EQ(run.fatal_status(), 1);
  EXPECT_NE(run.fatal_text().find("not finite for channel flow (bound_limit); no model is written"),
            std::string::npos)
      << run.fatal_text();
  for (const char* name : {"model_1", "P_1", "BMat_1", "bound_limit"}) {
    EXPECT_FALSE(fs::exists(model_path(name))) << name;
  }
}

// flow stops after cycle 3 and comes back at cycle 10; fan stops after
// cycle 12. With two feed periods allowed: flow is in the bands of cycles
// 4 and 5 (its value frozen, but not for longer than two periods), absent
// from 6 to 9; with both stale no band message goes out, while the
// heartbeat goes on every cycle.
TEST_F(EngineRunTest, AStaleChannelGetsNoBandUntilItsReadingsComeBack) {
  add_channel("flow", 0.5, 0.5, 2);
  add_channel("fan", 0.5, 0.5, 2);
  settings.Channels[1].Group = 2;
  settings.StalePeriods = 2;
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  ASSERT_TRUE(writeCSV2Df(model_path("model_2"), Matrix{{1}}, kKey).ok());
  feed_value(R"({"flow":10,"fan":20})");
  time.hook = [&](int n) {
    const std::string v = std::to_string(10 + n % 3);
    if (n <= 3 || (n >= 10 && n <= 13)) feed_value(R"({"flow":)" + v + "}");
    if (n <= 12) feed_value(R"({"fan":)" + v + "}");
    if (n == 18) server.command({"SET", "reset", "1"});
  };
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_infer", 10, 10));
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_infer");
  }
  const std::vector<std::string> groups = groups_per_cycle();
  ASSERT_EQ(groups.size(), 18u);  // cycles 1 to 18
  const std::vector<std::string> expected{"12", "12", "12", "12", "12", "2", "2", "2", "2",
                                          "12", "12", "12", "12", "12", "1", "",  "",  ""};
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: channel flow: no new reading for more than 2 feed periods; "
                                          "it is stale: no band and no training until its readings come back\n"),
            2u)
      << log;
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: channel flow: readings are back\n"), 1u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan: no new reading"), 1u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan: readings are back"), 0u) << log;
}

// flow sends 1e20 from cycle 3 to 7 (in both feeds), and once more at
// cycle 11 in the raw feed alone: it is out of both band messages from the
// very cycle of the refusal (not after StalePeriods, while its kept value
// would pass for a reading), back with the next reading, and each change is
// one line; fan's group goes on.
TEST_F(EngineRunTest, ARefusedReadingLeavesTheChannelOutAtOnceUntilAReadingIsTaken) {
  add_channel("flow", 0.5, 0.5, 2);
  add_channel("fan", 0.5, 0.5, 2);
  settings.Channels[1].Group = 2;
  settings.StalePeriods = 2;
  settings.SendRaw = true;
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  ASSERT_TRUE(writeCSV2Df(model_path("model_2"), Matrix{{1}}, kKey).ok());
  auto both = [&](const std::string& json, const std::string& raw_json) {
    feed_value(json);
    ASSERT_TRUE(raw.store_object(raw_json).ok());
  };
  both(R"({"flow":54.613,"fan":20})", R"({"flow":54.613,"fan":20})");
  time.hook = [&](int n) {
    const std::string good = std::to_string(54 + n % 2);
    const std::string fan = R"(,"fan":)" + std::to_string(20 + n % 2) + "}";
    const std::string flow = n >= 3 && n <= 7 ? "1e20" : good;
    both(R"({"flow":)" + flow + fan, R"({"flow":)" + (n == 11 ? "1e20" : flow) + fan);
    if (n == 14) server.command({"SET", "reset", "1"});
  };
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_infer", 10, 10));
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_infer");
  }
  const std::vector<std::string> expected{"12", "12", "2",  "2",  "2",  "2",  "2",
                                          "12", "12", "12", "2",  "12", "12", "12"};
  EXPECT_EQ(groups_per_cycle(), expected);
  EXPECT_EQ(groups_per_cycle("Cognira_Output_RAW"), expected);
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: channel flow: its readings are refused (beyond 1.844674e+19); it "
                                          "is left out until a reading is taken\n"),
            2u)
      << log;
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: channel flow: readings are back\n"), 2u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "no new reading"), 0u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan"), 0u) << log;
}

// The whole feed stops and starts again, over and over: every change is
// one line naming all the channels; past the bound the minute's lines are
// left out, and its end counts them.
TEST_F(EngineRunTest, ChannelsThatChangeTogetherShareALineAndTheLinesAreBoundedAMinute) {
  for (const char* name : {"flow", "pump", "fan"}) add_channel(name, 0.5, 0.5, 2);
  settings.StalePeriods = 1;
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, kKey).ok());
  feed_value(R"({"flow":10,"pump":20,"fan":30})");
  // Fed at every fourth cycle: stale at the second cycle after, back at the
  // fourth; two lines every four cycles.
  constexpr int kCycles = 4 * kFreshnessLinesPerMinute;
  time.hook = [&](int n) {
    const std::string v = std::to_string(n);
    if (n % 4 == 0) feed_value(R"({"flow":)" + v + R"(,"pump":)" + v + R"(,"fan":)" + v + "}");
    if (n == kCycles) time.clock.advance(kFreshnessLineWindow);
    if (n == kCycles + 1) server.command({"SET", "reset", "1"});
  };
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_infer", 10, 10));
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_infer");
  }
  // Before the minute ends: a stale line after each of the feeds (one for
  // every two lines of the bound), a back line at each feed after the
  // first; the bound's first lines go out, the others (one fewer) are left
  // out. The cycle after the minute counts the others, then says that
  // the readings of the last feed are back.
  const std::string stale =
      "[INFO]: channels flow, pump, fan: no new reading for more than 1 feed periods; they are stale: no band "
      "and no training until their readings come back\n";
  const std::string back = "[INFO]: channels flow, pump, fan: readings are back\n";
  const std::string summary = "[INFO]: stale and back lines: " + std::to_string(kFreshnessLinesPerMinute - 1) +
                              " left out in the last minute (at most " + std::to_string(kFreshnessLinesPerMinute) +
                              " a minute)\n";
  EXPECT_EQ(TestSupport::occurrences(log, stale), static_cast<std::size_t>(kFreshnessLinesPerMinute / 2)) << log;
  EXPECT_EQ(TestSupport::occurrences(log, back), static_cast<std::size_t>(kFreshnessLinesPerMinute / 2 + 1)) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel flow"), 0u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, summary), 1u) << log;
  EXPECT_LT(log.find(summary), log.rfind(back)) << log;
}

// fan never has a reading until cycle 6 (a renamed or missing sensor): it
// is stale from the start, its group stays out of the messages and flow's
// group publishes from the first band on; its first reading is no "back".
TEST_F(EngineRunTest, AChannelNeverReadIsStaleFromTheStartAndTheOtherGroupsPublish) {
  add_channel("flow", 0.5, 0.5, 2);
  add_channel("fan", 0.5, 0.5, 2);
  settings.Channels[1].Group = 2;
  fs::create_directories(mode.model_dir);
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());
  ASSERT_TRUE(writeCSV2Df(model_path("model_2"), Matrix{{1}}, kKey).ok());
  feed_value(R"({"flow":10})");
  time.hook = [&](int n) {
    feed_value(R"({"flow":)" + std::to_string(10 + n % 3) + "}");
    if (n >= 6) feed_value(R"({"fan":)" + std::to_string(20 + n % 2) + "}");
    if (n == 9) server.command({"SET", "reset", "1"});
  };
  std::string log;
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_infer", 10, 10));
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Reset) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_infer");
  }
  const std::vector<std::string> groups = groups_per_cycle();
  EXPECT_EQ(groups, (std::vector<std::string>{"1", "1", "1", "1", "1", "12", "12", "12", "12"}));
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan has no value yet; it is left out until one arrives"), 1u)
      << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan: readings are back"), 0u) << log;
  EXPECT_EQ(TestSupport::occurrences(log, "channel fan: no new reading"), 0u) << log;
}

// The feed stops after cycle 2 and comes back at cycle 9: the training
// counts the cycles up to the one where the channel is stale, waits, and
// counts again from the first fresh reading; the heartbeat goes on.
TEST_F(EngineRunTest, TrainingWaitsWhileTheFeedIsStale) {
  add_channel("flow", 0.5, 0.5, 4);
  settings.TrainingSecs = 5;
  settings.StalePeriods = 2;
  mode.train = true;
  feed_value(R"({"flow":1})");
  time.hook = [&](int n) {
    if (n <= 2) feed_value(R"({"flow":)" + std::to_string(n + 1) + "}");
    if (n >= 9) feed_value(R"({"flow":)" + std::to_string(n - 5) + "}");
  };
  std::string log;
  EngineRun run = make_run();
  {
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("Engine_train", 10, 10));
    ASSERT_EQ(run.run(), RunEnd::Trained) << run.fatal_text();
    Logger::Close();
    log = dir.read("data/logs/quorvex_Engine_train");
  }
  // Cycles 0 to 4 count (3 is frozen in 3 and 4, not yet for longer than
  // two periods), 5 to 8 wait, 9 counts and solves.
  EXPECT_EQ(run.counter(), 9);
  EXPECT_EQ(run.training_periods(), 6);
  EXPECT_EQ(std::count(events.begin(), events.end(), "hb"), 10);
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: training waits for a fresh reading of every channel (5 of 6 "
                                          "training periods done)\n"),
            1u)
      << log;
  EXPECT_EQ(TestSupport::occurrences(log, "[INFO]: training goes on\n"), 1u) << log;
  EXPECT_TRUE(fs::exists(model_path("model_1")));
  // A dot for each period that counted before the last (which solves).
  EXPECT_EQ(console.str(), ".....\n");
}

TEST_F(EngineRunTest, UnusableModelFilesEndTheRunNamingTheFile) {
  add_channel("flow", 0.5, 0.5, 2);
  settings.SplitCounter = 2;
  feed_value(R"({"flow":1})");
  {
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Fatal);
    EXPECT_EQ(run.fatal_status(), 2);
    EXPECT_EQ(run.fatal_text(), "model file " + model_path("model_1") + " is missing");
  }
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}}, kKey).ok());  // trained with hDim 1
  {
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Fatal);
    EXPECT_NE(run.fatal_text().find("has the wrong shape: 1 rows of 1 values, expected 2 rows of 1 values"),
              std::string::npos) << run.fatal_text();
  }
  ASSERT_TRUE(writeCSV2Df(model_path("model_1"), Matrix{{1}, {0}}, std::string(56, 'z')).ok());
  {
    EngineRun run = make_run();
    ASSERT_EQ(run.run(), RunEnd::Fatal);
    EXPECT_EQ(run.fatal_text().rfind("model file " + model_path("model_1") + " unreadable: wrong key or damaged", 0), 0u);
  }
}

}  // namespace
