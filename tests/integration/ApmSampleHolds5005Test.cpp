// The installed root's launcher on the sample machine (its configuration
// with a shorter feed period and training), the sample's normal readings
// fed through a real mosquitto: the healthy pump pages nobody through what
// misplaces the learning engine's bands for a while,
// - a link that keeps dropping out (short bursts of readings with pauses
//   beyond the engine's stale limit between them, and pauses shorter than
//   it),
// - the learning engine killed and started again by the restart command,
// while the shared rule of the band messages holds those bands back from
// the fault detection and from the health score.
// and the wearing bearing (the sample's last 60 readings) still alerts
// through a link that keeps dropping out, and after a stall of the output
// program. Intake and the output program use the bus at 127.0.0.1:5005,
// hence the fixed port. Each case trains on its own root.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Edition.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/AgentRoot.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace apm_sample_holds_5005_scenario {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kKey = "apm-holds-api-key-0123456789abcdef";
constexpr int kNormalReadings = 240;  // the sample's normal stretch
constexpr int kTrainingCycles = 60;
// Training and the start's warm-up take the first readings; the
// disturbances come after them.
constexpr int kSettledFrom = 150;
const bool kSlow = TestSupport::emulated();
const std::chrono::milliseconds kPeriod = kSlow ? 800ms : 400ms;
const std::chrono::milliseconds kLong = kSlow ? 600s : 180s;

struct Message {
  Clock::time_point at;
  nlohmann::json body;
};

// Collects the plain messages of one channel with their arrival times.
class Collector {
 public:
  explicit Collector(std::function<SafeRedis::RedisClient()> bus, const char* channel)
      : thread_([this, bus, channel](std::stop_token stop) { run(stop, bus, channel); }) {}
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void run(std::stop_token stop, const std::function<SafeRedis::RedisClient()>& bus, const char* channel) {
    std::optional<SafeRedis::Subscription> sub;
    while (!stop.stop_requested()) {
      if (!sub) {
        auto s = bus().subscribe(channel);
        if (!s) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        sub.emplace(std::move(s.value()));
      }
      auto got = sub->receive_for(200ms);
      if (!got) continue;
      auto body = nlohmann::json::parse(got.value(), nullptr, false);
      std::lock_guard lock(mutex_);
      messages_.push_back({Clock::now(), body});
    }
  }
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::jthread thread_;  // last: stops first
};

void install_program(const fs::path& root, const fs::path& built, const std::string& name) {
  const fs::path target = root / "lib" / name;
  if (!TestSupport::emulated()) {
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    return;
  }
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : TestSupport::host_command({built.string()})) script += " '" + word + "'";
  script += " \"$@\"\n";
  std::ofstream(target) << script;
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The fault and health-score alerts of the messages that came after `from`.
std::vector<std::string> alerts_after(const std::vector<Message>& async, Clock::time_point from) {
  std::vector<std::string> out;
  for (const auto& m : async) {
    if (m.at < from || !m.body.is_object() || !m.body.contains("feed") || !m.body["feed"].is_array()) continue;
    for (const auto& r : m.body["feed"]) {
      const std::string text = r.value("text_value", "");
      if (r.value("message_type", "") != "QVXAlert") continue;
      if (text.rfind("Fault Detected! ", 0) == 0 || text.rfind("HealthScore has significantly declined", 0) == 0 ||
          text.rfind("Significant change in HealthScore detected", 0) == 0) {
        out.push_back(r.value("group_name", "") + ": " + text + " (" + r.value("severity", "") + ")");
      }
    }
  }
  return out;
}

// Whether process `pid` descends from `ancestor`.
bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ancestor) return true;
    pid = parent;
  }
  return false;
}

// The process of this root's program (lib/<program>), started by the
// launcher.
std::optional<pid_t> program_pid(pid_t launcher, const std::string& program) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("lib/" + program) == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (descends_from(pid, launcher)) return pid;
  }
  return std::nullopt;
}

class SampleHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher::Edition e = launcher::built_edition();
    if (!launcher::runs_apm_pipeline(e)) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(e);
    }
    root_.install_launcher(QVX_BINARY_DIR "/bin/launcher");
    root_.add_redis_wrapper();
    for (const char* p : {"Intakor", "Featrix", "Cognira", "Analyra", "Dispatra"}) {
      install_program(root_.root(), fs::path(QVX_BINARY_DIR) / "lib" / p, p);
    }
    for (const char* p : {"Watcher", "Exporter"}) {
      install_program(root_.root(), fs::path(QVX_BINARY_DIR) / "stand-ins" / p, p);
    }
    fs::create_directories(root_.path("data/models"));
    std::ifstream in(QVX_SOURCE_DIR "/samples/config/config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    config["General"]["APIkey"] = kKey;
    config["AI_general"]["AiFeedRate"] = kPeriod.count();
    config["AI_general"]["TrainingSecs"] = kTrainingCycles;
    for (auto& c : config["Channels"]) c["SampleRate"] = kPeriod.count();
    config["Importer"]["InputMQTT"]["Port"] = std::to_string(broker_.port());
    root_.write("config/config.json", config.dump(1));
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kKey);

    TestSupport::ProgramRunner::Options lo;
    lo.cwd = root_.root();
    lo.unset_env = {"QVX_API_KEY", "api_key"};
    launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
    ASSERT_TRUE(TestSupport::wait_for([&] { return bus().ping().ok(); }, 60s)) << diagnostics();
    sync_.emplace([this] { return bus(); }, "APM_SYNC_JSON");
    async_.emplace([this] { return bus(); }, "APM_ASYNC_JSON");
    // Training and the start's warm-up.
    ASSERT_TRUE(replay_rows(0, kSettledFrom)) << diagnostics();
    ASSERT_TRUE(TestSupport::wait_for([&] { return !sync_->messages().empty(); }, 30s))
        << "the road came up too late" << diagnostics();
  }

  void TearDown() override {
    if (!launcher_) return;
    launcher_->signal(SIGTERM);
    EXPECT_TRUE(launcher_->wait_exit(kSlow ? 180s : 60s).has_value()) << diagnostics();
  }

  SafeRedis::RedisClient bus() const {
    SafeRedis::RedisOptions o;
    o.dial_timeout = 2s;
    o.read_timeout = 10s;
    return SafeRedis::RedisClient("127.0.0.1:5005", o);
  }

  // Replays rows [from, to) of the sample (its header kept) at the feed
  // period; true once all are published.
  bool replay_rows(int from, int to) {
    std::ifstream sample(QVX_SOURCE_DIR "/samples/pump-readings.csv");
    std::string header, line, rows;
    std::getline(sample, header);
    for (int i = 0; i < to && std::getline(sample, line); ++i) {
      if (i >= from) rows += line + "\n";
    }
    const std::string name = "rows-" + std::to_string(from) + ".csv";
    root_.write(name, header + "\n" + rows);
    TestSupport::ProgramRunner::Options o;
    o.args = {"-rate", std::to_string(kPeriod.count()), root_.path(name).string()};
    o.cwd = root_.root();
    TestSupport::ProgramRunner replay(QVX_BINARY_DIR "/bin/qvx-replay", o);
    return replay.wait_exit(kLong + kPeriod * (to - from)).has_value() &&
           replay.output().find(" published") != std::string::npos;
  }

  // Waits until the band messages have stopped after the last readings
  // fed (the engine sends none once every channel is stale), then until
  // their health results have had time to come.
  void settle() {
    EXPECT_TRUE(TestSupport::wait_for(
        [&] {
          auto all = sync_->messages();
          return !all.empty() && Clock::now() - all.back().at > 4 * kPeriod;
        },
        kLong))
        << diagnostics();
    std::this_thread::sleep_for(5 * kPeriod);
  }

  std::string diagnostics() const {
    std::string out = "\n--- launcher:\n" + (launcher_ ? launcher_->output() + launcher_->errors() : "");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path("data/logs"), ec)) {
      std::string text = root_.read("data/logs/" + e.path().filename().string());
      out += "\n--- " + e.path().filename().string() + ":\n" + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
    }
    return out;
  }

  // The log lines that hold any of `needles`, whole, in log order.
  std::string lines_with(std::initializer_list<const char*> needles) const {
    std::istringstream all(logs());
    std::string out, line;
    while (std::getline(all, line)) {
      if (std::any_of(needles.begin(), needles.end(),
                      [&](const char* n) { return line.find(n) != std::string::npos; })) {
        out += line + "\n";
      }
    }
    return out;
  }

  std::string logs() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path("data/logs"), ec)) {
      out += root_.read("data/logs/" + e.path().filename().string());
    }
    return out;
  }

  TestSupport::MqttBroker broker_;
  TestSupport::AgentRoot root_;
  std::optional<TestSupport::ProgramRunner> launcher_;
  std::optional<Collector> sync_;
  std::optional<Collector> async_;
};

// Bursts of 5 readings with 10 feed periods without any between them (every
// channel goes stale: the engine stops sending), then 4 pauses of 3 feed
// periods (shorter than the stale limit of 5), all on the normal stretch.
TEST_F(SampleHolds, AHealthyLinkThatKeepsDroppingOutPagesNobody) {
  const auto from = Clock::now();
  int row = kSettledFrom;
  for (int burst = 0; burst < 5; ++burst, row += 5) {
    ASSERT_TRUE(replay_rows(row, row + 5)) << diagnostics();
    std::this_thread::sleep_for(10 * kPeriod);
  }
  for (int pause = 0; pause < 4; ++pause, row += 6) {
    ASSERT_TRUE(replay_rows(row, row + 6)) << diagnostics();
    std::this_thread::sleep_for(3 * kPeriod);
  }
  ASSERT_TRUE(replay_rows(row, kNormalReadings)) << diagnostics();
  settle();
  EXPECT_EQ(alerts_after(async_->messages(), from), std::vector<std::string>{}) << diagnostics();
  EXPECT_NE(logs().find("channel BearingTemp is back in the band messages"), std::string::npos) << diagnostics();
}

// The learning engine killed while the healthy pump is fed, and after 10
// feed periods started again by the restart command: its new run begins
// with bands of zero width and warms up; no fault nor health-score alert
// comes, and none after it either.
TEST_F(SampleHolds, TheLearningEngineRestartedByTheRestartCommandPagesNobody) {
  const auto from = Clock::now();
  std::optional<pid_t> engine = program_pid(launcher_->pid(), "Cognira");
  ASSERT_TRUE(engine.has_value()) << diagnostics();
  std::jthread feed([&] { EXPECT_TRUE(replay_rows(kSettledFrom, kNormalReadings)) << diagnostics(); });
  std::this_thread::sleep_for(10 * kPeriod);
  ASSERT_EQ(::kill(*engine, SIGKILL), 0);
  std::this_thread::sleep_for(10 * kPeriod);
  SafeRedis::Publish(bus(), "Restart_module", "lib/Cognira", SafeRedis::Custom_encrypt);
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        auto now = program_pid(launcher_->pid(), "Cognira");
        return now && *now != *engine;
      },
      60s))
      << diagnostics();
  feed.join();
  settle();
  EXPECT_EQ(alerts_after(async_->messages(), from), std::vector<std::string>{}) << diagnostics();
  EXPECT_NE(logs().find("The learning engine started a new run"), std::string::npos) << diagnostics();
}

// A program of the agent stopped (SIGSTOP) three times for 2.5 s while the
// healthy pump is fed (the engine's restart has a case of its own): the
// readings wait on the intake's connection, the intake's messages on the
// feature program's, the feature messages on the engine's, the band
// messages on the analytics' and the output program's; they come late, in
// a burst, and no fault nor health-score alert comes. The intake then sends
// a message for each feed period its readings stand for, and the engine
// takes the feature messages that waited one a cycle, so that no series
// jumps.
class SampleStalls : public SampleHolds, public ::testing::WithParamInterface<const char*> {};

TEST_P(SampleStalls, AStalledProgramPagesNobody) {
  const char* program = GetParam();
  const auto from = Clock::now();
  std::jthread feed([&] { EXPECT_TRUE(replay_rows(kSettledFrom, kNormalReadings)) << diagnostics(); });
  const std::optional<pid_t> pid =
      std::string(program) == "launcher" ? std::optional<pid_t>(launcher_->pid()) : program_pid(launcher_->pid(), program);
  ASSERT_TRUE(pid.has_value()) << program << diagnostics();
  for (int stall = 0; stall < 3; ++stall) {
    std::this_thread::sleep_for(10 * kPeriod);
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0) << program;
    std::this_thread::sleep_for(kSlow ? 5s : 2500ms);
    ASSERT_EQ(::kill(*pid, SIGCONT), 0) << program;
  }
  feed.join();
  settle();
  EXPECT_EQ(alerts_after(async_->messages(), from), std::vector<std::string>{})
      << "\n--- catch-up lines:\n"
      << lines_with({"feed periods late", "feed messages waited", "fall further behind", "The drain comes"})
      << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Programs, SampleStalls,
                         ::testing::Values("Intakor", "Featrix", "Cognira", "Analyra", "Dispatra", "launcher"),
                         [](const ::testing::TestParamInfo<const char*>& param) { return std::string(param.param); });

// The link drops out again and again from the normal stretch on, so that
// the wear meets a chain of returns: bursts of 5 readings, 10 feed periods
// without any between them. Each burst is about one refill of the engine's
// window and is held; the chain of holds is bounded, so the wear is judged
// in between and the Bearing group alerts.
TEST_F(SampleHolds, AWearingBearingAlertsThroughALinkThatKeepsDroppingOut) {
  int row = kSettledFrom + 30;
  ASSERT_TRUE(replay_rows(kSettledFrom, row)) << diagnostics();
  std::optional<Clock::time_point> wear;
  for (; row < 300; row += 5) {
    if (row >= kNormalReadings && !wear) wear = Clock::now();
    ASSERT_TRUE(replay_rows(row, row + 5)) << diagnostics();
    std::this_thread::sleep_for(10 * kPeriod);
  }
  settle();
  const auto alerts = alerts_after(async_->messages(), *wear);
  EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [](const std::string& a) { return a.rfind("Bearing: ", 0) == 0; }))
      << ::testing::PrintToString(alerts) << diagnostics();
  EXPECT_NE(logs().find("has not been judged for 14 band messages in a row"), std::string::npos) << diagnostics();
}

// The output program stopped (SIGSTOP) for 2.5 s every 4 s more once the
// wear alerts, 4 times, the feed going on: each time it runs again it takes
// the band messages it missed (nothing is lost, no band changes), and the
// wear alerts again before the next stall.
TEST_F(SampleHolds, AWearingBearingAlertsThroughStallsOfTheOutputProgram) {
  // The wear's last 40 readings twice more after it, so that the stalls
  // fall on the wear whenever the first alert comes.
  std::jthread feed([&] {
    EXPECT_TRUE(replay_rows(kSettledFrom, 300)) << diagnostics();
    for (int again = 0; again < 2; ++again) EXPECT_TRUE(replay_rows(260, 300)) << diagnostics();
  });
  std::optional<Clock::time_point> first;
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& m : async_->messages()) {
          if (!alerts_after({m}, Clock::time_point{}).empty()) first = m.at;
        }
        return first.has_value();
      },
      kLong + kPeriod * 150))
      << diagnostics();
  const std::optional<pid_t> output = program_pid(launcher_->pid(), "Dispatra");
  ASSERT_TRUE(output.has_value()) << diagnostics();
  const auto stalled = Clock::now();
  for (int stall = 0; stall < 4; ++stall) {
    ASSERT_EQ(::kill(*output, SIGSTOP), 0);
    std::this_thread::sleep_for(kSlow ? 5s : 2500ms);
    ASSERT_EQ(::kill(*output, SIGCONT), 0);
    std::this_thread::sleep_for(10 * kPeriod);
  }
  const auto stalls_end = Clock::now();
  feed.join();
  settle();
  // Between the stalls: a hold begun at each return on the receiver's
  // clock would last past the next stall.
  std::vector<Message> between;
  for (const auto& m : async_->messages()) {
    if (m.at > stalled && m.at <= stalls_end) between.push_back(m);
  }
  const auto alerts = alerts_after(between, stalled);
  EXPECT_TRUE(std::any_of(alerts.begin(), alerts.end(), [](const std::string& a) { return a.rfind("Bearing: ", 0) == 0; }))
      << ::testing::PrintToString(alerts_after(async_->messages(), Clock::time_point{})) << diagnostics();
}

}  // namespace
}  // namespace apm_sample_holds_5005_scenario
