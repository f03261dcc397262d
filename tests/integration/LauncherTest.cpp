// The installed launcher end to end: a temporary agent root, the real
// redis-server (started by the launcher through lib/redis/src/redis-server on
// a free port), and recording stub children. Start-up takes seconds by
// design (a pause before each child), so the waits are generous.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "BusKeyCheck.h"
#include "BusMark.h"
#include "Edition.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/AgentRoot.h"
#include "support/FakeRedis.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/Ports.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace launcher_scenario {
namespace {
using namespace std::chrono_literals;
using TestSupport::AgentRoot;
using TestSupport::ProgramRunner;

constexpr const char* kKey = "test-api-key-0123456789";
constexpr auto kStartUp = 120s;  // every child is preceded by a pause of its own
constexpr auto kStop = 60s;

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher::Edition e = launcher::built_edition();
    if (!launcher::runs_apm_pipeline(e)) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(e);
    }
    prepare(root_);
    port_ = TestSupport::free_port();
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kKey);
  }

  // The launcher, its configuration, the stubs and the models of shift 1.
  static void prepare(AgentRoot& root) {
    root.install_launcher(QVX_BINARY_DIR "/bin/launcher");
    root.add_redis_wrapper();
    root.write("config/config.json",
               std::string("{\"General\": {\"APIkey\": \"") + kKey +
                   "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}");
    for (const char* p : {"Intakor", "Featrix", "Watcher", "Cognira", "Analyra", "Dispatra", "Exporter"}) {
      root.add_stub(p);
    }
    // The models of shift 1: placed at start, so no training runs.
    root.write("data/models/1/model_1", "model of shift 1");
  }

  // The launcher of `root` on the bus of this fixture, which it finds running.
  std::unique_ptr<ProgramRunner> start_in(const AgentRoot& root) const {
    ProgramRunner::Options o;
    o.args = {"-redis", std::to_string(port_)};
    o.cwd = root.root();
    o.unset_env = {"QVX_API_KEY", "api_key"};
    return std::make_unique<ProgramRunner>((root.root() / "bin/launcher").string(), o);
  }

  // Starts the launcher. With `own_server`, waits until the Redis server the
  // launcher starts has come up or failed to bind its port; a failed bind
  // (another process took the port after it was picked) starts everything
  // again on a fresh port, five tries in all.
  std::unique_ptr<ProgramRunner> start(bool own_server = true, const std::vector<std::string>& extra_args = {}) {
    for (int tries = 1;; ++tries) {
      ProgramRunner::Options o;
      o.args = {"-redis", std::to_string(port_)};
      o.args.insert(o.args.end(), extra_args.begin(), extra_args.end());
      o.cwd = root_.root();
      o.unset_env = {"QVX_API_KEY", "api_key"};
      auto launcher = std::make_unique<ProgramRunner>((root_.root() / "bin/launcher").string(), o);
      if (!own_server || tries == 5) return launcher;
      auto server_log = [&] { return root_.read("data/logs/redis-server.log"); };
      constexpr const char* kBindFailure = "Could not create server TCP listening socket";
      TestSupport::wait_for(
          [&] {
            std::string log = server_log();
            return log.find("Ready to accept connections") != std::string::npos ||
                   log.find(kBindFailure) != std::string::npos;
          },
          30s);
      if (server_log().find(kBindFailure) == std::string::npos) return launcher;
      launcher->kill_all();
      std::filesystem::remove_all(root_.path("data/logs"));
      std::filesystem::create_directories(root_.path("data/logs"));
      for (const char* f : {"records/redis-args", "records/redis.pid"}) std::filesystem::remove(root_.path(f));
      port_ = TestSupport::free_port();
    }
  }

  SafeRedis::RedisClient client() const {
    SafeRedis::RedisOptions o;
    o.dial_timeout = 2s;
    o.read_timeout = 10s;
    return SafeRedis::RedisClient("127.0.0.1:" + std::to_string(port_), o);
  }
  bool redis_up() const { return client().ping().ok(); }

  // Waits for "Everything started" in the log; false at once when the
  // launcher ends first.
  bool everything_started(ProgramRunner& launcher, int times = 1) const {
    return everything_started_in(root_, launcher, times);
  }
  bool everything_started_in(const AgentRoot& root, ProgramRunner& launcher, int times = 1) const {
    return TestSupport::wait_for(
               [&] {
                 return count(root.launcher_log(), "[-] Everything started") >= times ||
                        launcher.wait_exit(std::chrono::milliseconds(0)).has_value();
               },
               kStartUp) &&
           count(root.launcher_log(), "[-] Everything started") >= times;
  }

  // The shift listener subscribes on a task of its own.
  bool wait_for_shift_listener() const {
    return TestSupport::wait_for(
        [&] {
          auto n = client().command({"PUBSUB", "NUMSUB", "Operation"});
          return n.ok() && n.value().elements.size() == 2 && n.value().elements[1].integer > 0;
        },
        30s);
  }
  bool log_has(const std::string& text, std::chrono::milliseconds timeout) const {
    return TestSupport::wait_for([&] { return root_.launcher_log().find(text) != std::string::npos; },
                                 timeout);
  }
  int count(const std::string& haystack, const std::string& needle) const {
    int n = 0;
    for (auto p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
  }
  bool all_gone(const std::vector<TestSupport::StubStart>& starts) const {
    return TestSupport::wait_for(
        [&] {
          for (const auto& s : starts) {
            if (!TestSupport::process_gone(s.pid)) return false;
          }
          return true;
        },
        30s);
  }

  AgentRoot root_;
  int port_ = 0;
};

// Collects the deciphered status messages on module_status.
class StatusCollector {
 public:
  explicit StatusCollector(const SafeRedis::RedisClient& c)
      : sub_(SafeRedis::Subscribe(c, "module_status", SafeRedis::Custom_decrypt)),
        thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto m = SafeRedis::Subscriber(sub_, SafeRedis::Custom_decrypt, stop);
            if (m) {
              std::lock_guard lock(mutex_);
              messages_.push_back(m.value());
            } else if (!stop.stop_requested()) {
              std::this_thread::sleep_for(50ms);
            }
          }
        }) {}
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // The payload of the last message, path -> pid.
  std::map<std::string, long> last_payload() {
    auto all = messages();
    if (all.empty()) return {};
    auto j = nlohmann::json::parse(all.back(), nullptr, false);
    std::map<std::string, long> out;
    if (!j.is_object() || j.value("messageType", "") != "update") return out;
    for (auto& [k, v] : j["payload"].items()) out[k] = v.get<long>();
    return out;
  }

 private:
  SafeRedis::Subscription sub_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::jthread thread_;
};

TEST_F(LauncherEndToEnd, StartsInOrderReportsRestartsAndStopsInOrderOnSigterm) {
  root_.add_stub("Analyra", {3, "model store unreadable"});
  auto launcher = start();
  ASSERT_TRUE(TestSupport::wait_for([&] { return redis_up(); }, 30s)) << launcher->output();
  StatusCollector status(client());

  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  // The last stub may still be writing its record.
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts().size() == 7; }, 30s));
  auto starts = root_.starts();
  // Programs started back to back race to write their records: the pids
  // tell the order in which they were started. They are handed out in
  // increasing order up to pid_max and then again from the bottom, so pids
  // on both sides of a wrap are ordered as one run.
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  auto [lowest, highest] = std::minmax_element(starts.begin(), starts.end(),
                                               [](const auto& a, const auto& b) { return a.pid < b.pid; });
  const bool wrapped = highest->pid - lowest->pid > pid_max / 2;
  auto order_key = [&](const TestSupport::StubStart& s) {
    return (wrapped && s.pid < pid_max / 2) ? s.pid + pid_max : static_cast<long>(s.pid);
  };
  std::sort(starts.begin(), starts.end(), [&](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
  std::vector<std::string> order;
  for (const auto& s : starts) order.push_back(s.path);
  EXPECT_EQ(order, (std::vector<std::string>{"lib/Intakor", "lib/Featrix", "lib/Watcher", "lib/Cognira",
                                             "lib/Analyra", "lib/Dispatra", "lib/Exporter"}));
  for (const auto& s : starts) {
    if (s.path == "lib/Featrix") {
      EXPECT_EQ(s.args, std::vector<std::string>{"-train"});
      ASSERT_TRUE(s.env.count("api_key"));
      EXPECT_EQ(s.env.at("api_key"), kKey);  // the key travels in the environment
    } else if (s.path == "lib/Exporter") {
      EXPECT_EQ(s.args, (std::vector<std::string>{"-QVX_API_KEY", kKey}));
    } else {
      EXPECT_TRUE(s.args.empty()) << s.path;
    }
  }
  EXPECT_EQ(client().get("agentVersion").value_or(""), "1.5.2");

  // The table as the watchdog sees it, deciphered with the same bus key.
  std::map<std::string, long> expected;
  for (const auto& s : starts) expected[s.path] = s.pid;
  EXPECT_TRUE(TestSupport::wait_for([&] { return status.last_payload() == expected; }, 30s))
      << (status.messages().empty() ? "no status message" : status.messages().back());

  // The failing child is reported with its error output, then at every sweep.
  EXPECT_TRUE(log_has("[!] An error occured for file lib/Analyra with error: model store unreadable", 30s));
  EXPECT_TRUE(log_has("[!] Failed subprocess lib/Analyra", 30s));

  // Restart of a known path: a new start and a status report with its pid.
  SafeRedis::Publish(client(), "Restart_module", "lib/Analyra", SafeRedis::Custom_encrypt);
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts_of("lib/Analyra").size() == 2; }, 30s));
  long restarted = root_.starts_of("lib/Analyra")[1].pid;
  EXPECT_TRUE(TestSupport::wait_for([&] { return status.last_payload()["lib/Analyra"] == restarted; }, 30s));
  // An unknown one is refused.
  SafeRedis::Publish(client(), "Restart_module", "/bin/sh", SafeRedis::Custom_encrypt);
  EXPECT_TRUE(log_has("Restart command for an unknown program ignored: /bin/sh", 30s));
  EXPECT_EQ(root_.starts().size(), 8u);

  // SIGTERM: children killed, "Terminate" broadcast in plain, Redis shut down, status 0.
  auto terminate = client().subscribe("Activation_Result");
  ASSERT_TRUE(terminate.ok());
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  auto broadcast = terminate.value().receive_for(10s);
  ASSERT_TRUE(broadcast.ok()) << broadcast.error().text;
  EXPECT_EQ(broadcast.value(), "Terminate");
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s));
  EXPECT_NE(launcher->output().find("\n[!] Ctrl + C captured. Exiting program"), std::string::npos);
  EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos);
  // Standard output is a pipe here: no spinner frame was drawn.
  EXPECT_EQ(launcher->output().find('\r'), std::string::npos);
  std::string log = root_.launcher_log();
  EXPECT_LT(log.find("[-] Terminating modules"), log.find("[*] Quorvex ended"));
  // The set placed at start is filed back under its shift.
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/models/model_1")));
}

// While the agent runs the console shows the learning engine's lines and
// every end of a program (one stopped by a signal of its own too); the end
// of the watchdog stops the agent with a line that says so and status 1.
TEST_F(LauncherEndToEnd, EndsOfProgramsAreShownAndTheWatchdogsEndStopsEverything) {
  TestSupport::StubBehaviour engine;
  engine.stdout_text = "2026/01/02 03:04:05.6 [INFO]: channel flow: readings are back\n";
  root_.add_stub("Cognira", engine);
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  EXPECT_TRUE(launcher->wait_for_output("[INFO]: channel flow: readings are back\n", 30s)) << launcher->output();

  auto analyra = root_.starts_of("lib/Analyra");
  ASSERT_EQ(analyra.size(), 1u);
  ::kill(analyra[0].pid, SIGTERM);
  EXPECT_TRUE(launcher->wait_for_output("[!] lib/Analyra ended (signal: terminated)", 30s)) << launcher->output();
  EXPECT_FALSE(launcher->wait_exit(0ms).has_value());

  auto watcher = root_.starts_of("lib/Watcher");
  ASSERT_EQ(watcher.size(), 1u);
  ::kill(watcher[0].pid, SIGKILL);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(
      launcher->output().find("[!] The agent stops (status 1): its watchdog lib/Watcher ended (signal: killed)\n"),
      std::string::npos)
      << launcher->output();
  EXPECT_NE(root_.launcher_log().find("[!] Failed subprocess lib/Watcher"), std::string::npos);
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_FALSE(redis_up());
}

TEST_F(LauncherEndToEnd, SecondSignalDuringStartUpActsOnce) {
  auto launcher = start();
  // A launcher that has ended starts no watchdog: no point waiting for one.
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root_.starts_of("lib/Watcher").size() == 1 || launcher->wait_exit(0ms).has_value(); },
      kStartUp));
  ASSERT_FALSE(launcher->exited()) << launcher->output();
  launcher->signal(SIGTERM);
  launcher->signal(SIGINT);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_EQ(count(launcher->output(), "Ctrl + C captured"), 1);
  EXPECT_EQ(count(launcher->output(), "[*] Quorvex ended"), 1);
  EXPECT_EQ(count(root_.launcher_log(), "[*] Quorvex ended"), 1);
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s));
  // Nothing was started after the stop.
  EXPECT_EQ(root_.starts_of("lib/Exporter").size(), 0u);
}

TEST_F(LauncherEndToEnd, SignalDuringTheRedisBringUpStillShutsTheServerDown) {
  auto launcher = start();
  // The server program has been started; the launcher may still be asking
  // the server whether it answers.
  ASSERT_TRUE(TestSupport::wait_for([&] { return !root_.redis_runs().empty(); }, kStartUp));
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_EQ(count(launcher->output(), "[*] Quorvex ended"), 1);
  // The server came up; the stop must have shut it down all the same.
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root_.read("data/logs/redis-server.log").find("Ready to accept connections") != std::string::npos; },
      30s));
  EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s)) << "the Redis server was left running";
  EXPECT_TRUE(root_.starts().empty());
}

TEST_F(LauncherEndToEnd, ProgramNotYetBuiltEndsThroughTheGuard) {
  std::filesystem::remove(root_.path("lib/Cognira"));
  auto launcher = start();
  auto status_code = launcher->wait_exit(kStartUp);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(launcher->output().find("Unexpected error detected, system shutting down. See logs for detail: "
                                    "data/logs/quorvex-main-"),
            std::string::npos);
  std::string log = root_.launcher_log();
  EXPECT_NE(log.find("[!] chmod lib/Cognira: No such file or directory"), std::string::npos);
  EXPECT_NE(log.find("[!] Unexpected error detected, system shutting down"), std::string::npos);
  EXPECT_EQ(root_.starts().size(), 3u);  // the first programs, then the failure
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_FALSE(redis_up());
}

TEST_F(LauncherEndToEnd, RedisThatNeverAnswersEndsThroughTheGuard) {
  std::filesystem::remove(root_.path("lib/redis/src/redis-server"));
  std::filesystem::remove(root_.path("lib/redis/src/redis-cli"));
  root_.add_silent_redis_stub();
  auto launcher = start(false, {"-redis.wait", "3"});
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(launcher->output().find("Unexpected error detected, system shutting down."), std::string::npos);
  EXPECT_NE(root_.launcher_log().find("setupRedis"), std::string::npos);
  EXPECT_TRUE(root_.starts().empty());
  // The server program runs on a task of its own: its record may come last.
  TestSupport::wait_for([&] { return !root_.redis_runs().empty(); }, 20s);
  ASSERT_EQ(root_.redis_runs().size(), 1u);
  EXPECT_EQ(root_.redis_runs()[0],
            (std::vector<std::string>{"--logfile", "data/logs/redis-server.log", "--port", std::to_string(port_),
                                      "--bind", "127.0.0.1", "-::1", "--pidfile", "data/redis-server.pid",
                                      "--daemonize yes"}));
}

TEST_F(LauncherEndToEnd, ShiftChangeFilesTheSetTrainsTheNewShiftAndStartsTheChildrenAgain) {
  TestSupport::StubBehaviour engine_behaviour;
  engine_behaviour.train_exit_code = 0;
  root_.add_stub("Cognira", engine_behaviour);
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  EXPECT_EQ(root_.read("data/models/model_1"), "model of shift 1");  // placed at start
  ASSERT_TRUE(wait_for_shift_listener());
  ASSERT_TRUE(client().publish("Operation", "2").ok());
  ASSERT_TRUE(everything_started(*launcher, 2)) << launcher->output();
  std::string log = root_.launcher_log();
  EXPECT_NE(log.find("[-] Shift Mode Changing: 2"), std::string::npos);
  EXPECT_NE(log.find("[-] Creating new models for shift: 2"), std::string::npos);
  EXPECT_NE(log.find("[-] Model files missing. Setting to Training mode."), std::string::npos);
  EXPECT_NE(launcher->output().find("Shift Changed"), std::string::npos);
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/models/model_1")));
  // The last stub may still be writing its record.
  EXPECT_TRUE(TestSupport::wait_for([&] { return root_.starts_of("lib/Exporter").size() == 2; }, 30s));
  EXPECT_EQ(root_.starts_of("lib/Intakor").size(), 2u);
  auto engine = root_.starts_of("lib/Cognira");
  ASSERT_EQ(engine.size(), 3u);  // the main list, the training run of shift 2, the main list again
  std::vector<std::vector<std::string>> args;
  for (const auto& s : engine) args.push_back(s.args);
  EXPECT_NE(std::find(args.begin(), args.end(),
                      std::vector<std::string>{"-train", "-redis=localhost:" + std::to_string(port_)}),
            args.end());

  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("data/models/2")));
}

// A stop while a shift switch starts the children again files the set that
// was placed, the new shift's, under the new shift; the old shift's set
// stays as it was filed.
TEST_F(LauncherEndToEnd, StopDuringAShiftChangeFilesEachSetUnderItsOwnShift) {
  root_.write("data/models/2/model_1", "model of shift 2");
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ASSERT_TRUE(wait_for_shift_listener());
  ASSERT_TRUE(client().publish("Operation", "2").ok());
  // The first programs start again once the sets have moved; the main list
  // follows with a pause before each child.
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts_of("lib/Intakor").size() == 2; }, kStartUp))
      << launcher->output();
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  ASSERT_EQ(count(root_.launcher_log(), "[-] Everything started"), 1) << "the stop came after the change";
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_EQ(root_.read("data/models/2/model_1"), "model of shift 2");
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/models/model_1")));
}

// An id that comes while the new shift trains is not taken as loaded: once
// the switch has ended, a second switch files the trained set under its
// shift and trains the shift asked for last.
TEST_F(LauncherEndToEnd, ShiftIdDuringTheTrainingRunIsTheNextSwitch) {
  const std::string release = (root_.path("records/release-training")).string();
  TestSupport::StubBehaviour engine_behaviour;
  engine_behaviour.train_exit_code = 0;
  // The run trains until the test lets it end (at most 120 s), then writes
  // its model.
  engine_behaviour.train_shell = "i=0; while [ ! -e '" + release +
                                 "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                                 "printf trained > data/models/model_1";
  root_.add_stub("Cognira", engine_behaviour);
  auto training_runs = [&] {
    std::size_t n = 0;
    for (const auto& s : root_.starts_of("lib/Cognira")) n += !s.args.empty() && s.args[0] == "-train";
    return n;
  };
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ASSERT_TRUE(wait_for_shift_listener());
  ASSERT_TRUE(client().publish("Operation", "2").ok());
  ASSERT_TRUE(TestSupport::wait_for([&] { return training_runs() == 1; }, kStartUp)) << launcher->output();
  ASSERT_TRUE(client().publish("Operation", "3").ok());
  ASSERT_TRUE(log_has("[-] Shift Mode Changing: 3", kStop));
  std::ofstream(release) << "go";

  ASSERT_TRUE(TestSupport::wait_for([&] { return count(root_.launcher_log(), "[-] Everything started") == 3; },
                                    2 * kStartUp))
      << launcher->output();
  EXPECT_EQ(training_runs(), 2u);
  EXPECT_EQ(root_.read("data/models/2/model_1"), "trained");
  std::string log = root_.launcher_log();
  EXPECT_NE(log.find("[-] Creating new models for shift: 2"), std::string::npos);
  EXPECT_NE(log.find("[-] Creating new models for shift: 3"), std::string::npos);

  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_EQ(root_.read("data/models/2/model_1"), "trained");
  EXPECT_EQ(root_.read("data/models/3/model_1"), "trained");
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/models/model_1")));
}

// Every switch stops all programs, so a fourth within ten minutes waits:
// the console says so once, in whole minutes never fewer than are left,
// and the agent runs on with the set it has.
TEST_F(LauncherEndToEnd, AFourthShiftSwitchWithinTheWindowWaitsAndIsSaidOnce) {
  root_.write("data/models/2/model_1", "model of shift 2");  // no switch trains
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ASSERT_TRUE(wait_for_shift_listener());
  const auto first_asked = std::chrono::steady_clock::now();
  int started = 1;
  for (const char* shift : {"2", "1", "2"}) {
    ASSERT_TRUE(client().publish("Operation", shift).ok());
    ASSERT_TRUE(everything_started(*launcher, ++started)) << launcher->output();
  }
  // The last stub may still be writing its record.
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts_of("lib/Exporter").size() == 4; }, 30s));
  const std::vector<TestSupport::StubStart> running = root_.starts();

  ASSERT_TRUE(client().publish("Operation", "1").ok());
  const std::string held = "[*] Shift 1 waits: 3 switches in the last 10 min; it is made in about ";
  ASSERT_TRUE(launcher->wait_for_output(held, 30s)) << launcher->output();
  const auto since_first = std::chrono::steady_clock::now() - first_asked;
  std::string out = launcher->output();
  const std::size_t minutes_at = out.find(held) + held.size();
  const std::size_t line_end = out.find('\n', minutes_at);
  ASSERT_NE(line_end, std::string::npos) << out;
  const std::string minutes = out.substr(minutes_at, line_end - minutes_at);
  // The first switch came after it was asked: at least this many minutes are left.
  const auto fewest = std::chrono::ceil<std::chrono::minutes>(10min - since_first).count();
  bool said = false;
  for (auto n = fewest; n <= 10; ++n) said = said || minutes == std::to_string(n) + " min";
  EXPECT_TRUE(said) << "waits " << minutes << ", " << fewest << " to 10 min were left";

  // The launcher asks again after each of its 2 s pauses: the next few
  // neither say it again nor switch.
  EXPECT_FALSE(TestSupport::wait_for(
      [&] {
        return TestSupport::occurrences(launcher->output(), held) > 1 || root_.starts().size() > running.size() ||
               launcher->wait_exit(0ms).has_value();
      },
      6s))
      << launcher->output();
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), held), 1u) << launcher->output();
  EXPECT_EQ(count(root_.launcher_log(), "[-] Everything started"), 4);
  EXPECT_EQ(root_.read("data/models/model_1"), "model of shift 2");
  ASSERT_FALSE(launcher->wait_exit(0ms).has_value()) << launcher->output();
  for (const char* p : {"lib/Intakor", "lib/Featrix", "lib/Watcher", "lib/Cognira", "lib/Analyra", "lib/Dispatra",
                        "lib/Exporter"}) {
    const auto s = root_.starts_of(p);
    ASSERT_FALSE(s.empty()) << p;
    EXPECT_FALSE(TestSupport::process_gone(s.back().pid)) << p;
  }

  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_EQ(root_.read("data/models/2/model_1"), "model of shift 2");
}

// Ctrl+C reaches the launcher and the training run (the terminal's group);
// a SIGTERM may reach the launcher alone. Either way the console says that
// training was stopped, and the launcher ends as an interrupted program
// does (128 + the signal).
TEST_F(LauncherEndToEnd, AStopDuringTheTrainingRunEndsWithTheStatusOfAnInterruptedRun) {
  std::filesystem::remove_all(root_.path("data/models"));
  TestSupport::StubBehaviour engine;
  engine.train_exit_code = 0;
  engine.train_shell = "exec sleep 600";
  root_.add_stub("Cognira", engine);
  struct Case {
    bool whole_group;
    int sig, status;
  } cases[] = {{true, SIGINT, 130}, {false, SIGTERM, 143}};
  for (const auto& c : cases) {
    const std::size_t runs = root_.starts_of("lib/Cognira").size();
    auto launcher = start();
    ASSERT_TRUE(TestSupport::wait_for(
        [&] { return root_.starts_of("lib/Cognira").size() > runs || launcher->wait_exit(0ms).has_value(); },
        kStartUp));
    ASSERT_FALSE(launcher->exited()) << launcher->output();
    ::kill(c.whole_group ? -launcher->pid() : launcher->pid(), c.sig);
    auto status_code = launcher->wait_exit(kStop);
    ASSERT_TRUE(status_code.has_value());
    EXPECT_EQ(TestSupport::exit_code(*status_code), c.status) << launcher->output();
    EXPECT_NE(launcher->output().find("[!] Training stopped before its end: no model was written; the next start "
                                      "trains again.\n"),
              std::string::npos)
        << launcher->output();
    EXPECT_EQ(launcher->output().find("Training error!"), std::string::npos) << launcher->output();
    EXPECT_EQ(launcher->output().find("Unexpected error"), std::string::npos) << launcher->output();
    EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos);
    EXPECT_TRUE(all_gone(root_.starts()));
    EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s));
  }
  EXPECT_EQ(root_.starts_of("lib/Analyra").size(), 0u);  // nothing after the run
}

TEST_F(LauncherEndToEnd, FailingEngineTrainingRunEndsThroughTheGuard) {
  std::filesystem::remove_all(root_.path("data/models"));
  TestSupport::StubBehaviour engine_behaviour;
  engine_behaviour.train_exit_code = 1;
  root_.add_stub("Cognira", engine_behaviour);
  auto launcher = start();
  auto status_code = launcher->wait_exit(kStartUp);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(launcher->output().find("Training error! exit status 1"), std::string::npos);
  EXPECT_NE(launcher->output().find("Unexpected error detected, system shutting down. See logs for detail: "
                                    "data/logs/quorvex-main-"),
            std::string::npos);
  EXPECT_NE(root_.launcher_log().find("[!] Training error!exit status 1"), std::string::npos);
  ASSERT_EQ(root_.starts_of("lib/Cognira").size(), 1u);
  EXPECT_EQ(root_.starts_of("lib/Cognira")[0].args,
            (std::vector<std::string>{"-train", "-redis=localhost:" + std::to_string(port_)}));
  // Nothing of the main list was started. (A first program killed by the
  // stop before its stub wrote its record is not counted, hence no exact
  // count of the first programs.)
  for (const char* main_list : {"lib/Analyra", "lib/Dispatra", "lib/Exporter"})
    EXPECT_TRUE(root_.starts_of(main_list).empty()) << main_list;
  EXPECT_LE(root_.starts().size(), 4u);  // at most the first programs and the run
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_FALSE(redis_up());
}

// A launcher in pass-through hands the value on to the training runs it
// executes as well, so they meet the programs that feed them (and the
// engine's end message reaches the root-cause run) under the same names.
TEST_F(LauncherEndToEnd, PassThroughReachesTheTrainingRuns) {
  std::filesystem::remove_all(root_.path("data/models"));
  root_.write("config/config.json", std::string("{\"General\": {\"APIkey\": \"") + kKey +
                                        "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}, "
                                        "\"Health_groups\": [{\"GroupID\": 1, \"RootCause\": {\"Enabled\": true}}]}");
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);
  root_.add_stub("Analyra", trains);
  auto launcher = start(true, {"-crypto", "QUORVEX_580"});
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  const std::vector<std::string> run = {"-train", "-redis=localhost:" + std::to_string(port_), "-crypto",
                                        "QUORVEX_580"};
  for (const char* p : {"lib/Cognira", "lib/Analyra"}) {
    auto s = root_.starts_of(p);
    ASSERT_FALSE(s.empty()) << p;
    EXPECT_EQ(s[0].args, run) << p;
  }
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// A crashed launcher takes its programs with it, and a root in use is
// refused: a second set of programs would send every record twice.
TEST_F(LauncherEndToEnd, AKilledLauncherLeavesNoChildAndARootInUseIsRefused) {
  auto first = start();
  ASSERT_TRUE(everything_started(*first)) << first->output();
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts().size() == 7; }, 30s));
  const auto children = root_.starts();

  auto second = start(false);
  auto refused = second->wait_exit(kStop);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(TestSupport::exit_code(*refused), 1);
  EXPECT_NE(second->output().find("is in use by another launcher (pid " + std::to_string(first->pid()) +
                                  "), which holds data/launcher.lock. Nothing was started"),
            std::string::npos)
      << second->output();
  // It touched nothing of the first one's.
  EXPECT_EQ(root_.starts().size(), 7u);
  EXPECT_TRUE(redis_up());
  for (const auto& c : children) EXPECT_FALSE(TestSupport::process_gone(c.pid)) << c.path;

  ::kill(first->pid(), SIGKILL);
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& c : children) {
          if (!TestSupport::process_gone(c.pid)) return false;
        }
        return true;
      },
      5s))
      << "children outlived the launcher";

  // The lock went with its holder: the next start goes ahead (on the server
  // the killed one left running).
  auto third = start(false);
  ASSERT_TRUE(everything_started(*third, 2)) << third->output();
  third->signal(SIGTERM);
  auto status_code = third->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// Two agents on one bus would read each other's records and keys, and the
// stop of one would end the other's programs: a launcher of another root
// is refused while the first runs, and goes ahead once the first is gone
// (the mark it left names a launcher that no longer runs). No stop shuts
// the server down: neither launcher started it. Before, the second started
// its programs beside the first's, and each stop sent the server SHUTDOWN.
TEST_F(LauncherEndToEnd, ASecondAgentOnTheSameBusIsRefusedUntilTheFirstIsGone) {
  TestSupport::RedisServer bus;
  port_ = bus.port();
  AgentRoot other;
  prepare(other);
  auto first = start(false);
  ASSERT_TRUE(everything_started(*first)) << first->output();
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts().size() == 7; }, 30s));
  const auto children = root_.starts();
  const std::string first_mark = std::to_string(first->pid()) + " " + std::filesystem::canonical(root_.root()).string();
  EXPECT_EQ(bus.command({"GET", launcher::kBusMarkKey}), first_mark);

  auto second = start_in(other);
  auto refused = second->wait_exit(kStop);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(TestSupport::exit_code(*refused), 1);
  const std::string line = "[!] The bus on port " + std::to_string(port_) + " is in use by the agent in " +
                           std::filesystem::canonical(root_.root()).string() + " (launcher pid " +
                           std::to_string(first->pid()) + ")";
  EXPECT_EQ(count(second->output(), line), 1) << second->output();
  EXPECT_NE(other.launcher_log().find(line.substr(4)), std::string::npos) << other.launcher_log();
  // It started nothing and touched nothing of the first one's.
  EXPECT_TRUE(other.starts().empty());
  EXPECT_TRUE(other.redis_runs().empty());
  EXPECT_EQ(root_.starts().size(), 7u);
  EXPECT_EQ(bus.command({"GET", launcher::kBusMarkKey}), first_mark);
  for (const auto& c : children) EXPECT_FALSE(TestSupport::process_gone(c.pid)) << c.path;

  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(kStop).has_value());
  ASSERT_TRUE(all_gone(children)) << "children outlived the launcher";
  auto third = start_in(other);
  ASSERT_TRUE(everything_started_in(other, *third)) << third->output();
  EXPECT_EQ(bus.command({"GET", launcher::kBusMarkKey}),
            std::to_string(third->pid()) + " " + std::filesystem::canonical(other.root()).string());
  third->signal(SIGTERM);
  auto status_code = third->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(redis_up()) << "a server found running was shut down";
  EXPECT_EQ(bus.command({"EXISTS", launcher::kBusMarkKey}), "0");
}

// The local Redis writes its log by path, following links: with a link at
// data/logs or at data/ it wrote redis-server.log into the link's target.
// The start is refused before the server is started, with one line that
// names the link; nothing is written in the target.
TEST_F(LauncherEndToEnd, ALinkOnTheWayToTheLogFolderRefusesToStartRedis) {
  for (const std::string at : {"data/logs", "data"}) {
    SCOPED_TRACE(at);
    AgentRoot root;
    prepare(root);
    std::filesystem::create_directories(root.path("data/logs"));
    TestSupport::TempDir elsewhere;
    const auto target = elsewhere.path() / "target";
    std::filesystem::rename(root.path(at), target);
    std::filesystem::create_directory_symlink(target, root.path(at));
    auto launcher = start_in(root);
    auto status = launcher->wait_exit(kStop);
    ASSERT_TRUE(status.has_value()) << launcher->output();
    EXPECT_EQ(TestSupport::exit_code(*status), 1) << launcher->output();
    const std::string line = "[!] The local Redis is not started: its log data/logs/redis-server.log would be "
                             "written through a link (refused " + at + ": it is a link, which is not followed)\n";
    EXPECT_EQ(count(launcher->output(), line), 1) << launcher->output();
    EXPECT_TRUE(root.redis_runs().empty());
    EXPECT_FALSE(redis_up());
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      EXPECT_NE(e.path().filename(), "redis-server.log") << e.path();
    }
  }
}

// The bus stopped under a running agent, then started again: the console
// says once that the shift listener lost it and once that it has it again.
// Before, it showed the raw "dial: Connection refused" twice a second for
// as long as the bus was gone, naming no one.
TEST_F(LauncherEndToEnd, ABusThatIsGoneAndBackIsSaidOnceEachOnTheConsole) {
  TestSupport::RedisServer bus;
  port_ = bus.port();
  auto launcher = start(false);
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ASSERT_TRUE(wait_for_shift_listener());
  const std::string lost = "[!] The launcher's shift listener lost the bus: ";
  const std::string back = "[*] The launcher's shift listener has the bus again\n";
  bus.stop();
  ASSERT_TRUE(launcher->wait_for_output(lost, 30s)) << launcher->output();
  // Seconds of tries meanwhile, each failed receive of the restart listener
  // in the log (one a second) is one.
  const int before = count(root_.launcher_log(), "Restart_module receive error");
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return count(root_.launcher_log(), "Restart_module receive error") >= before + 4; }, 60s))
      << root_.launcher_log();
  EXPECT_EQ(count(launcher->output(), lost), 1) << launcher->output();
  // No raw error line of the client (other parts' lines may name the error).
  EXPECT_EQ(count(launcher->output(), "\nredis localhost:"), 0) << launcher->output();
  bus.start();
  ASSERT_TRUE(launcher->wait_for_output(back, 30s)) << launcher->output();
  ASSERT_TRUE(wait_for_shift_listener());
  launcher->signal(SIGTERM);
  ASSERT_TRUE(launcher->wait_exit(kStop).has_value()) << launcher->output();
  const std::string said = launcher->output();
  EXPECT_EQ(count(said, lost), 1) << said;
  EXPECT_EQ(count(said, back), 1) << said;
  EXPECT_LT(said.find(lost), said.find(back)) << said;
  EXPECT_EQ(count(said, "\nredis localhost:"), 0) << said;
  EXPECT_EQ(count(root_.launcher_log(), lost.substr(4)), 1) << root_.launcher_log();
  EXPECT_EQ(count(root_.launcher_log(), "[-] " + back.substr(4)), 1) << root_.launcher_log();
}

// A restart of the bus empties it, the mark included. Before, the first
// launcher's renewal failed on the dead connection and said "[!] The bus
// mark ... was not renewed" at each restart; a second root started
// meanwhile took the bus, and the first only warned that two agents shared
// it: both ran on. Now the renewal sets the mark again on a fresh
// connection, and of two roots on the restarted bus exactly one runs on:
// the second is refused, or the first finds the second's mark and stops
// with one line, saying nothing on that bus.
TEST_F(LauncherEndToEnd, AfterARestartOfTheBusOneAgentRunsOnItWithoutAFalseWarning) {
  TestSupport::RedisServer bus;
  port_ = bus.port();
  AgentRoot other;
  prepare(other);
  auto first = start(false);
  ASSERT_TRUE(everything_started(*first)) << first->output();
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts().size() == 7; }, 30s));
  const auto first_children = root_.starts();
  const std::string first_mark = std::to_string(first->pid()) + " " + std::filesystem::canonical(root_.root()).string();

  // Alone on the bus: the mark is back within a renewal, without a word.
  bus.restart();
  EXPECT_TRUE(TestSupport::wait_for([&] { return bus.command({"GET", launcher::kBusMarkKey}) == first_mark; },
                                    30s));
  EXPECT_EQ(first->output().find("was not renewed"), std::string::npos) << first->output();

  // A second root starts right after the next restart.
  bus.restart();
  auto terminate = client().subscribe("Activation_Result");
  ASSERT_TRUE(terminate.ok());
  auto second = start_in(other);
  ASSERT_TRUE(TestSupport::wait_for([&] { return first->wait_exit(0ms) || second->wait_exit(0ms); }, kStop))
      << "both agents run on one bus\n" << first->output() << "\n" << second->output();
  const bool first_stopped = first->exited();
  ProgramRunner& loser = first_stopped ? *first : *second;
  ProgramRunner& winner = first_stopped ? *second : *first;
  const AgentRoot& winner_root = first_stopped ? other : root_;
  auto lost = loser.wait_exit(kStop);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(TestSupport::exit_code(*lost), 1);
  EXPECT_FALSE(winner.wait_exit(0ms).has_value()) << winner.output();
  const std::string holder = std::filesystem::canonical(winner_root.root()).string() + " (launcher pid " +
                             std::to_string(winner.pid()) + ")";
  if (first_stopped) {
    // Its stop ends its own programs only: nothing said on the bus.
    EXPECT_EQ(count(first->output(), "[!] The bus on port " + std::to_string(port_) +
                                         " is now in use by the agent in " + holder),
              1)
        << first->output();
    EXPECT_TRUE(all_gone(first_children)) << "children outlived the stopped agent";
    auto broadcast = terminate.value().receive_for(3s);
    EXPECT_FALSE(broadcast.ok()) << "the stopped agent broadcast " << broadcast.value();
    EXPECT_TRUE(everything_started_in(other, *second)) << second->output();
  } else {
    EXPECT_EQ(count(second->output(), "is in use by the agent in " + holder), 1) << second->output();
    EXPECT_TRUE(other.starts().empty());
  }
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        return bus.command({"GET", launcher::kBusMarkKey}) ==
               std::to_string(winner.pid()) + " " + std::filesystem::canonical(winner_root.root()).string();
      },
      30s));
  EXPECT_EQ(first->output().find("was not renewed"), std::string::npos) << first->output();
  EXPECT_EQ(first->output().find("two agents share"), std::string::npos) << first->output();
  winner.signal(SIGTERM);
  auto status_code = winner.wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(redis_up()) << "a server found running was shut down";
}

// A lost terminal (SIGHUP) stops the agent as Ctrl+C does. Before, it
// ended the launcher at once with status 129: no end lines in its log, its
// Redis left running, the models where the run had them.
TEST_F(LauncherEndToEnd, AHangUpStopsInOrderAsCtrlCDoes) {
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ASSERT_TRUE(TestSupport::wait_for([&] { return root_.starts().size() == 7; }, 30s));
  launcher->signal(SIGHUP);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0) << *status_code;
  EXPECT_EQ(count(launcher->output(), "Ctrl + C captured"), 1) << launcher->output();
  const std::string log = root_.launcher_log();
  EXPECT_NE(log.find("[-] Terminating modules"), std::string::npos) << log;
  EXPECT_EQ(count(log, "[*] Quorvex ended"), 1) << log;
  EXPECT_TRUE(all_gone(root_.starts()));
  EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s)) << "the Redis server was left running";
  EXPECT_EQ(root_.read("data/models/1/model_1"), "model of shift 1");
  EXPECT_FALSE(std::filesystem::exists(root_.path("data/models/model_1")));
}

// The root with the server program and tool as links to the system's, as
// an installed root has them: the server's process runs that program.
void use_installed_redis(AgentRoot& root) {
  for (const char* f : {"lib/redis/src/redis-server", "lib/redis/src/redis-cli"}) std::filesystem::remove(root.path(f));
  root.add_redis_links();
}

// A launcher killed with SIGKILL leaves its Redis running (the server
// daemonised). Before, no later stop shut it down: the next launcher found
// it running and took it for someone else's. Now the next launcher in the
// root takes it as its own (its pid file names a server of this root's
// program working in this root) and its stop shuts it down.
TEST_F(LauncherEndToEnd, TheRedisOfAKilledLauncherIsTakenBackAndShutDownByTheNextStop) {
  use_installed_redis(root_);
  auto first = start();
  ASSERT_TRUE(everything_started(*first)) << first->output();
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(first->wait_exit(kStop).has_value());
  ASSERT_TRUE(redis_up());

  auto second = start(false);
  ASSERT_TRUE(everything_started(*second, 2)) << second->output();
  EXPECT_TRUE(log_has("was started by an earlier run in this root: this agent's stop shuts it down", 10s));
  second->signal(SIGTERM);
  auto status_code = second->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s)) << "the killed launcher's Redis was left running";
}

// A server found on the port whose process is not this root's (here one of
// the same program working elsewhere, named by a planted pid file) is
// never taken as the agent's: the stop leaves it running.
TEST_F(LauncherEndToEnd, AForeignRedisIsNotTakenAsItsOwn) {
  use_installed_redis(root_);
  TestSupport::RedisServer bus;
  port_ = bus.port();
  root_.write("data/redis-server.pid", std::to_string(bus.pid()) + "\n");
  auto launcher = start(false);
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(redis_up()) << "a foreign server was shut down";
  EXPECT_EQ(root_.launcher_log().find("was started by an earlier run"), std::string::npos);
}

// data/ on a full disk: the agent used to start and run for minutes without
// one log line or record, saying nothing. The console says it at start,
// once per cause, also that the launcher's own log lines are lost.
TEST_F(LauncherEndToEnd, AFullDataFolderIsSaidOnTheConsoleAtStart) {
  const std::string reason = TestSupport::small_disk_unavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TestSupport::TempDir snapshot("qvx-launcher-full");
  const TestSupport::SmallDisk disk{root_.path("data"), snapshot.path(), 64, true};
  ProgramRunner::Options o;
  auto argv = TestSupport::on_small_disk(disk, {root_.path("bin/launcher").string(), "-redis", std::to_string(port_)});
  o.args.assign(argv.begin() + 1, argv.end());
  o.cwd = root_.root();
  o.unset_env = {"QVX_API_KEY", "api_key"};
  ProgramRunner run(argv.front(), o);
  const std::vector<std::string> said = {
      "[!] data cannot be written (No space left on device)",
      "[!] data/logs cannot be written (No space left on device)",
      "[!] The launcher's log lines are lost: cannot write data/logs/quorvex-main-",
  };
  for (const auto& line : said) EXPECT_TRUE(run.wait_for_output(line, 60s)) << run.output() << run.errors();
  // The launcher runs below the disk's shell (beside the task that keeps
  // the disk full): the stop goes to it.
  std::ifstream children("/proc/" + std::to_string(run.pid()) + "/task/" + std::to_string(run.pid()) + "/children");
  for (pid_t child = 0; children >> child;) {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    std::string words((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (words.find("bin/launcher") != std::string::npos) ::kill(child, SIGTERM);
  }
  auto status = run.wait_exit(kStop);
  if (!status) run.kill_all();
  ASSERT_TRUE(status.has_value()) << run.output();
  for (const auto& line : said) EXPECT_EQ(TestSupport::occurrences(run.output(), line), 1u) << line;
}

// A member that no program takes (a misspelt name) is said once at start,
// on the console and in the log, naming its place; a change of case is
// still taken and not said; the agent starts as before.
TEST_F(LauncherEndToEnd, AMemberNoProgramTakesIsSaidOnceAtStartAndTheAgentStarts) {
  root_.write("config/config.json", std::string("{\"General\": {\"APIkey\": \"") + kKey +
                                        "\"}, \"AI_general\": {\"AiFeedRte\": 500, \"AIFeedRate\": 1000}, "
                                        "\"Channels\": [{\"ChanName\": \"a\", \"SigmaAlrt\": 3}], "
                                        "\"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}");
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  ::kill(launcher->pid(), SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  const std::string log = root_.launcher_log();
  for (const char* place : {"AI_general.AiFeedRte", "Channels[0].SigmaAlrt"}) {
    const std::string line = std::string("[!] config/config.json: ") + place +
                             " is taken by no program of the agent (a misspelt name?): it is ignored\n";
    EXPECT_EQ(TestSupport::occurrences(launcher->output(), line), 1u) << launcher->output();
    EXPECT_EQ(TestSupport::occurrences(log, line), 1u) << log;
  }
  EXPECT_EQ(launcher->output().find("AIFeedRate"), std::string::npos) << launcher->output();
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), "taken by no program"), 2u) << launcher->output();
}

// The importer discards a payload whole when its text is no JSON (a bare
// NaN): every channel stops. The console says so once, naming why, however
// many such payloads come, and once that payloads are taken again.
TEST_F(LauncherEndToEnd, PayloadsTheImporterDiscardsWholeAreSaidOnTheConsoleOnceAndTheirEndToo) {
  TestSupport::MqttBroker broker;
  root_.write("config/config.json",
              std::string("{\"General\": {\"APIkey\": \"") + kKey +
                  "\"}, \"AI_general\": {\"AiFeedRate\": 200}, "
                  "\"Channels\": [{\"ChanName\": \"Temp\", \"SensID\": 12, \"SensName\": \"temp\"}], "
                  "\"Importer\": {\"Type\": \"MQTT\", \"InputMQTT\": {\"Endpoint\": \"127.0.0.1\", \"Port\": \"" +
                  std::to_string(broker.port()) +
                  "\", \"topic\": \"plant/line1\"}}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}");
  // This build's importer in place of its stub, through the emulator where
  // there is one.
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : TestSupport::host_command({QVX_BINARY_DIR "/lib/Intakor"})) script += " '" + word + "'";
  root_.write("lib/Intakor", script + " \"$@\"\n");
  std::filesystem::permissions(root_.path("lib/Intakor"), std::filesystem::perms::owner_all);
  struct BusAddress {
    explicit BusAddress(int port) { ::setenv("QVX_BUS_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1); }
    ~BusAddress() { ::unsetenv("QVX_BUS_ADDRESS"); }
  } bus_address(port_);
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  const std::string discarding = "[!] No feed: the importer discards every payload whole: ";
  const std::string again = "[*] Feed: the importer takes the payloads again";
  auto feed_until = [&](const std::string& payload, const std::string& shown) {
    return TestSupport::wait_for(
        [&] {
          broker.publish("plant/line1", payload);
          return launcher->output().find(shown) != std::string::npos;
        },
        60s);
  };
  const std::string bad = R"({"12":[{"T":1,"V":NaN}]})";
  ASSERT_TRUE(feed_until(bad, discarding)) << launcher->output();
  for (int i = 0; i < 20; ++i) {
    broker.publish("plant/line1", bad);
    std::this_thread::sleep_for(50ms);  // a feed, not a wait for time to pass
  }
  ASSERT_TRUE(feed_until(R"({"12":[{"T":1,"V":55.5}]})", again)) << launcher->output();
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), discarding), 1u) << launcher->output();
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), again), 1u) << launcher->output();
  // Nothing else of the importer's output reaches the console.
  EXPECT_EQ(launcher->output().find("Received data"), std::string::npos) << launcher->output();
}

// The learning engine says nothing until the first readings arrive: the
// training says once where it waits for them, never with a password.
TEST_F(LauncherEndToEnd, TheTrainingSaysOnceWhereItWaitsForItsFirstReadings) {
  root_.write("config/config.json",
              std::string("{\"General\": {\"APIkey\": \"") + kKey +
                  "\"}, \"Importer\": {\"Type\": \"mqtt\", \"InputMQTT\": {\"Endpoint\": \"127.0.0.1\", "
                  "\"Port\": \"1883\", \"Username\": \"plant-user\", \"Password\": \"plant-secret\", "
                  "\"topic\": \"plant/line9\"}}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}");
  std::filesystem::remove_all(root_.path("data/models"));
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  const std::string line =
      "[*] The training waits for its first readings: MQTT broker 127.0.0.1:1883, topic plant/line9\n";
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), line), 1u) << launcher->output();
  EXPECT_NE(launcher->output().find("Training Mode set\n" + line), std::string::npos) << launcher->output();
  EXPECT_NE(root_.launcher_log().find(line.substr(4)), std::string::npos) << root_.launcher_log();
  for (const char* secret : {"plant-secret", "plant-user"}) {
    EXPECT_EQ(launcher->output().find(secret), std::string::npos) << launcher->output();
    EXPECT_EQ(root_.launcher_log().find(secret), std::string::npos);
  }
}

// The port held by a program that does not speak Redis: the start ends with
// one line naming the port, in the log too, not with a protocol error whose
// words run into the next; no server is started on the taken port.
TEST_F(LauncherEndToEnd, APortHeldByAProgramThatSpeaksNoRedisIsNamedAndTheStartEnds) {
  TestSupport::FakeRedis web([](const std::vector<std::string>&) { return std::string("<html>busy</html>\r\n"); });
  port_ = web.port();
  auto launcher = start(false);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  const std::string line = "[!] Port " + std::to_string(port_) +
                           " on localhost is taken by a program that does not speak Redis (";
  EXPECT_EQ(TestSupport::occurrences(launcher->output(), line), 1u) << launcher->output();
  EXPECT_NE(root_.launcher_log().find(line.substr(4)), std::string::npos) << root_.launcher_log();
  EXPECT_TRUE(root_.redis_runs().empty());
  EXPECT_TRUE(root_.starts().empty()) << "a program was started";
}

// A configuration that is not JSON ends the start at once: one line with
// its place, the same in the log, and the end of a failed start (status 1),
// before any server or program is started; no later line about an empty
// configuration.
TEST_F(LauncherEndToEnd, AConfigurationThatIsNotJsonEndsTheStartWithItsPlace) {
  root_.write("config/config.json", std::string("{\"General\": {\"APIkey\": \"") + kKey + "\"},\n \"AI_general\" x}");
  auto launcher = start(false);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  const std::string line = "[!] config/config.json is not valid JSON: line 2, column ";
  const std::string all = launcher->output() + launcher->errors();
  EXPECT_EQ(TestSupport::occurrences(all, line), 1u) << all;
  EXPECT_NE(root_.launcher_log().find(line), std::string::npos) << root_.launcher_log();
  EXPECT_NE(launcher->output().find("See logs for detail: data/logs/quorvex-main-"), std::string::npos) << all;
  EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos) << all;
  for (const char* later : {"taken as empty", "\"General\" is missing", "config Parsing"}) {
    EXPECT_EQ(all.find(later), std::string::npos) << later << "\n" << all;
  }
  EXPECT_TRUE(root_.redis_runs().empty());
  EXPECT_TRUE(root_.starts().empty()) << "a program was started";
}

// Ctrl+C reaches every program of the terminal's group before the launcher
// begins its stop: each is logged as a program the stop ends, none as an
// error, and the console shows no end of a program.
TEST_F(LauncherEndToEnd, CtrlCReachingEveryProgramLogsNoError) {
  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  const auto starts = root_.starts();
  ::kill(-launcher->pid(), SIGINT);  // the terminal's group
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher->output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
  EXPECT_TRUE(all_gone(starts));
  const std::string log = root_.launcher_log();
  EXPECT_EQ(log.find("An error occured"), std::string::npos) << log;
  for (const char* p : {"lib/Intakor", "lib/Featrix", "lib/Watcher", "lib/Cognira", "lib/Dispatra"}) {
    EXPECT_NE(log.find(std::string("[-] Ending ") + p + "\n"), std::string::npos) << p << "\n" << log;
  }
  EXPECT_EQ(launcher->output().find(" ended ("), std::string::npos) << launcher->output();
  EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos) << launcher->output();
}

// On a terminal the spinner draws its frames; a shift's training run writes
// to the same terminal, and its first line starts on a line of its own, not
// after the frame drawn last. (script(1) gives the launcher a terminal.)
TEST_F(LauncherEndToEnd, OnATerminalAShiftsTrainingRunWritesBelowTheSpinner) {
  if (std::system("script -qfec true /dev/null >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) here";
  TestSupport::StubBehaviour engine;
  engine.train_exit_code = 0;
  engine.train_shell = "echo START TRAINING MODELS:";
  root_.add_stub("Cognira", engine);
  ProgramRunner::Options o;
  // The launcher as this host runs it (under the emulator in a cross build).
  std::string command = "exec";
  for (const auto& word : TestSupport::host_command({(root_.root() / "bin/launcher").string(), "-redis", std::to_string(port_)})) {
    command += " '" + word + "'";
  }
  o.args = {"-qfec", command, "/dev/null"};
  o.cwd = root_.root();
  o.unset_env = {"QVX_API_KEY", "api_key"};
  ProgramRunner terminal("script", o);
  // The launcher runs in a session of its own on the terminal: its pid is
  // in the root's lock, and it is stopped whatever the test's end.
  pid_t pid = 0;
  struct Stop {
    pid_t& pid;
    ~Stop() {
      if (pid > 0 && !TestSupport::process_gone(pid)) {
        ::kill(pid, SIGTERM);
        if (!TestSupport::wait_for([&] { return TestSupport::process_gone(pid); }, kStop)) ::kill(pid, SIGKILL);
      }
    }
  } stop{pid};
  ASSERT_TRUE(everything_started(terminal)) << terminal.output();
  std::ifstream(root_.path("data/launcher.lock")) >> pid;
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_shift_listener());
  ASSERT_TRUE(terminal.wait_for_output(" Everything started\033[K", 30s)) << terminal.output();
  ASSERT_TRUE(client().publish("Operation", "2").ok());
  ASSERT_TRUE(everything_started(terminal, 2)) << terminal.output();
  ASSERT_TRUE(terminal.wait_for_output("START TRAINING MODELS:", 30s)) << terminal.output();
  const std::string out = terminal.output();
  EXPECT_NE(out.find("\r\033[KSTART TRAINING MODELS:"), std::string::npos)
      << out.substr(out.find("START TRAINING MODELS:") - std::min<std::size_t>(out.find("START TRAINING MODELS:"), 200),
                    250);
  ::kill(pid, SIGTERM);
  auto status_code = terminal.wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << terminal.output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// A program that ends at every start is shown on the console each time and
// named once it has failed at three starts in a row; the others run on.
TEST_F(LauncherEndToEnd, AChildFailingAtEveryStartIsShownAndNamed) {
  root_.write("lib/Intakor",
              "#!/bin/sh\n"
              "printf '%s [WARNING]: [-] Unsupported Importer type in config. Currently in config: mqqt (key %s)\\n' "
              "\"$(date '+%Y/%m/%d %H:%M:%S')\" " + std::string(kKey) + " > data/logs/quorvex_Intakor_log.txt\n"
              "exit 1\n");
  std::filesystem::permissions(root_.path("lib/Intakor"), std::filesystem::perms::owner_all);
  const std::string shown =
      "[!] lib/Intakor ended (exit status 1); last error line of its log: [-] Unsupported Importer type in config. "
      "Currently in config: "
      "mqqt (key ****) (see data/logs/quorvex_Intakor_log.txt)";
  auto launcher = start();
  ASSERT_TRUE(launcher->wait_for_output(shown, kStartUp)) << launcher->output();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  // The watchdog's restarts.
  for (std::size_t n = 2; n <= 3; ++n) {
    SafeRedis::Publish(client(), "Restart_module", "lib/Intakor", SafeRedis::Custom_encrypt);
    ASSERT_TRUE(TestSupport::wait_for([&] { return TestSupport::occurrences(launcher->output(), shown) == n; }, 30s))
        << launcher->output();
  }
  EXPECT_TRUE(launcher->wait_for_output(
      "[!] lib/Intakor failed within a minute of each of its last 3 starts: it cannot run as configured. Fix what "
      "data/logs/quorvex_Intakor_log.txt names",
      10s))
      << launcher->output();
  EXPECT_EQ(launcher->output().find(kKey), std::string::npos);
  EXPECT_FALSE(launcher->wait_exit(0ms).has_value());
  for (const char* p : {"lib/Featrix", "lib/Watcher", "lib/Cognira", "lib/Analyra", "lib/Dispatra", "lib/Exporter"}) {
    auto s = root_.starts_of(p);
    ASSERT_EQ(s.size(), 1u) << p;
    EXPECT_FALSE(TestSupport::process_gone(s[0].pid)) << p;
  }
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// Models are bound to the key that enciphered them and to the channel list
// they were trained on: models the engine could not load mean a training
// run, with the reason on the console, not an engine that ends at every start.
struct ModelCase {
  const char* name;
  const char* api_key;  // the key the models were written under
  int rows, cols;       // their shape
  const char* said;     // on the console ("" for models that fit)
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class LauncherModelCheck : public LauncherEndToEnd, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(LauncherModelCheck, ModelsThatDoNotFitAreTrainedAnew) {
  const ModelCase& c = GetParam();
  // Two channels in group 1, two past samples each: a model of 4 rows of 2.
  root_.write("config/config.json",
              std::string("{\"General\": {\"APIkey\": \"") + kKey +
                  "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}, \"AI_general\": {\"SplitCounter\": 2}, "
                  "\"Channels\": [{\"ChanName\": \"a\", \"Group\": 1}, {\"ChanName\": \"b\", \"Group\": 1}]}");
  std::string text;
  for (int r = 0; r < c.rows; ++r) {
    text += "[";
    for (int v = 0; v < c.cols; ++v) text += v > 0 ? ",1.000000" : "1.000000";
    text += "]";
  }
  const std::string model =
      SafeRedis::encrypt_model_bytes(SafeRedis::generate_key(c.api_key, SafeRedis::deviceMAC()), text).value();
  root_.write("data/models/1/model_1", model);
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);

  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  const std::vector<std::string> training = {"-train", "-redis=localhost:" + std::to_string(port_)};
  auto engine = root_.starts_of("lib/Cognira");
  ASSERT_FALSE(engine.empty());
  if (*c.said == '\0') {
    EXPECT_NE(launcher->output().find("Execute Mode set"), std::string::npos) << launcher->output();
    EXPECT_EQ(launcher->output().find("do not fit"), std::string::npos) << launcher->output();
    EXPECT_NE(engine[0].args, training);
  } else {
    EXPECT_NE(launcher->output().find(std::string("[!] Models do not fit the API key or the channel list (") + c.said +
                                      "): they are moved to data/models/unfit-"),
              std::string::npos)
        << launcher->output();
    EXPECT_NE(launcher->output().find("/ and trained anew.\nTraining Mode set"), std::string::npos)
        << launcher->output();
    EXPECT_EQ(engine[0].args, training);
    // Kept aside whole, for a start with the key they fit.
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(root_.path("data/models"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("unfit-", 0) == 0) kept.push_back(root_.read("data/models/" + name + "/model_1"));
    }
    EXPECT_EQ(kept, std::vector<std::string>{model});
  }
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherModelCheck,
    ::testing::Values(
        ModelCase{"ModelsThatFit", kKey, 4, 2, ""},
        ModelCase{"AnotherApiKey", "another-api-key-0000000", 4, 2,
                  "model file data/models/model_1 unreadable: wrong key or damaged"},
        ModelCase{"AChannelRemoved", kKey, 6, 3,
                  "model file data/models/model_1 has the wrong shape: 6 rows of 3 values, expected 4 rows of 2 values"}),
    [](const ::testing::TestParamInfo<ModelCase>& param) { return std::string(param.param.name); });

// The model files decipher under the first 24 bytes of the bus key only:
// a set trained under another API key whose bus key begins alike (a key
// mistyped in its tail) is told apart by the check of the whole key kept
// beside it, and trained anew; the training writes the check of the key
// it ran under. A set without a check is judged by its files, as before.
TEST_F(LauncherEndToEnd, AnotherKeyWhoseBusKeyBeginsAlikeIsNoticedByTheCheckBesideTheSet) {
  const std::string mac = SafeRedis::deviceMAC();
  const std::string ours = SafeRedis::generate_key(kKey, mac);
  std::string alike;
  for (std::size_t at = 0; at < std::strlen(kKey) && alike.empty(); ++at) {
    std::string key = kKey;
    key[at] = key[at] == 'x' ? 'y' : 'x';
    const std::string bus = SafeRedis::generate_key(key, mac);
    if (bus != ours && bus.compare(0, SafeRedis::kModelKeyLength, ours, 0, SafeRedis::kModelKeyLength) == 0) {
      alike = key;
    }
  }
  ASSERT_FALSE(alike.empty()) << "no key of one other character gives a bus key that begins alike";
  root_.write("config/config.json",
              std::string("{\"General\": {\"APIkey\": \"") + kKey +
                  "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}, \"AI_general\": {\"SplitCounter\": 1}, "
                  "\"Channels\": [{\"ChanName\": \"a\", \"Group\": 1}]}");
  const std::string model = SafeRedis::encrypt_model_bytes(SafeRedis::generate_key(alike, mac), "[1.000000]").value();
  root_.write("data/models/1/model_1", model);
  root_.write("data/models/1/" + std::string(launcher::kBusKeyCheckFile),
              launcher::bus_key_check_text(SafeRedis::generate_key(alike, mac)).value());
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);

  auto launcher = start();
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  EXPECT_NE(launcher->output().find("[!] Models do not fit the API key or the channel list (the whole bus key is not "
                                    "the one they were trained under (another API key or another device)): they are "
                                    "moved to data/models/unfit-"),
            std::string::npos)
      << launcher->output();
  const std::vector<std::string> training = {"-train", "-redis=localhost:" + std::to_string(port_)};
  auto engine = root_.starts_of("lib/Cognira");
  ASSERT_FALSE(engine.empty());
  EXPECT_EQ(engine[0].args, training);
  // The training's check: of the key it ran under, not of the other one.
  const std::string check = root_.read("data/models/" + std::string(launcher::kBusKeyCheckFile));
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(check.find(kKey), std::string::npos);
  EXPECT_EQ(check.find(ours), std::string::npos);
  EXPECT_TRUE(launcher::bus_key_matches(check, ours).value_or(false));
  EXPECT_FALSE(launcher::bus_key_matches(check, SafeRedis::generate_key(alike, mac)).value_or(true));
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// A start with a mistyped key moves the set aside and trains; the next
// start with the right key takes it back instead of training, and says so.
TEST_F(LauncherEndToEnd, ASetMovedAsideByAMistypedKeyIsTakenBackWithTheRightOne) {
  auto config = [&](const std::string& key) {
    root_.write("config/config.json",
                "{\"General\": {\"APIkey\": \"" + key +
                    "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}, \"AI_general\": {\"SplitCounter\": 1}, "
                    "\"Channels\": [{\"ChanName\": \"a\", \"Group\": 1}]}");
  };
  const std::string model =
      SafeRedis::encrypt_model_bytes(SafeRedis::generate_key(kKey, SafeRedis::deviceMAC()), "[1.000000]").value();
  root_.write("data/models/1/model_1", model);
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);
  const std::vector<std::string> training = {"-train", "-redis=localhost:" + std::to_string(port_)};
  int runs = 0;
  auto run = [&](const std::string& key) {
    config(key);
    auto launcher = start();
    EXPECT_TRUE(everything_started(*launcher, ++runs)) << launcher->output();
    launcher->signal(SIGTERM);
    auto status_code = launcher->wait_exit(kStop);
    EXPECT_TRUE(status_code.has_value());
    return launcher->output();
  };
  // A key wrong in all its characters: the model cipher takes only the
  // first bytes of the bus key, which the device id may fill alone.
  const std::string mistyped = run("another-api-key-0000000");
  EXPECT_NE(mistyped.find("/ and trained anew.\nTraining Mode set"), std::string::npos) << mistyped;
  // The training run, then the engine of the main list.
  const std::size_t first_starts = root_.starts_of("lib/Cognira").size();
  ASSERT_GE(first_starts, 1u);
  EXPECT_EQ(root_.starts_of("lib/Cognira")[0].args, training);

  const std::string right = run(kKey);
  EXPECT_NE(right.find("[*] Models that fit the API key and the channel list, moved aside at an earlier start, are "
                       "taken back from data/models/unfit-"),
            std::string::npos)
      << right;
  EXPECT_NE(right.find("/: they are not trained anew.\n"), std::string::npos) << right;
  EXPECT_EQ(right.find("Training Mode set"), std::string::npos) << right;
  auto engine = root_.starts_of("lib/Cognira");
  ASSERT_EQ(engine.size(), first_starts + 1);  // no training run
  EXPECT_NE(engine.back().args, training);
  // Filed under its shift again by the stop.
  EXPECT_EQ(root_.read("data/models/1/model_1"), model);
}

// No API key on a machine without a hardware address: a bus key of 13
// bytes, too short for the model files. The launcher says so before any
// program or training run is started (here in a network namespace whose
// only interface is a loopback, a machine without a hardware address).
TEST_F(LauncherEndToEnd, ABusKeyTooShortForTheModelsStopsBeforeAnyTraining) {
  const std::string wrapper = QVX_SOURCE_DIR "/tests/support/private-loopback";
  if (std::system((wrapper + " true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  root_.write("config/config.json", "{\"General\": {\"APIkey\": \"\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}");
  std::filesystem::remove_all(root_.path("data/models"));
  TestSupport::StubBehaviour trains;
  trains.train_exit_code = 0;
  root_.add_stub("Cognira", trains);
  ProgramRunner::Options o;
  o.args = TestSupport::host_command({(root_.root() / "bin/launcher").string()});
  o.args.insert(o.args.end(), {"-redis", std::to_string(port_)});
  o.cwd = root_.root();
  o.unset_env = {"QVX_API_KEY", "api_key"};
  ProgramRunner launcher(wrapper, o);
  auto status_code = launcher.wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher.output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(launcher.output().find("[!] model cipher: the bus key has 13 bytes, 24 are needed"), std::string::npos)
      << launcher.output() << launcher.errors();
  EXPECT_NE(launcher.output().find("See logs for detail: data/logs/quorvex-main-"), std::string::npos);
  EXPECT_NE(root_.launcher_log().find("[!] model cipher: the bus key has 13 bytes, 24 are needed"), std::string::npos);
  EXPECT_TRUE(root_.starts().empty()) << "a program was started";
  EXPECT_EQ(launcher.output().find("Training"), std::string::npos);
}

// The same machine, a key given from outside that is too short: it is not
// written into the configuration, so the next plain start keeps the key
// that was there.
TEST_F(LauncherEndToEnd, AKeyFromOutsideTooShortForTheModelsIsNotWritten) {
  const std::string wrapper = QVX_SOURCE_DIR "/tests/support/private-loopback";
  if (std::system((wrapper + " true >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no network namespace can be made here";
  }
  const std::string config =
      "{\"General\": {\"APIkey\": \"" + std::string(kKey) + "\"}, \"Outlane\": {\"TessaryExporter\": {\"Mode\": 0}}}";
  root_.write("config/config.json", config);
  ProgramRunner::Options o;
  o.args = TestSupport::host_command({(root_.root() / "bin/launcher").string()});
  o.args.insert(o.args.end(), {"-redis", std::to_string(port_)});
  o.cwd = root_.root();
  o.unset_env = {"api_key"};
  o.set_env = {{"QVX_API_KEY", "k3y9z"}};
  ProgramRunner launcher(wrapper, o);
  auto status_code = launcher.wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value()) << launcher.output();
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(launcher.output().find("[!] model cipher: the bus key has 18 bytes, 24 are needed"), std::string::npos)
      << launcher.output() << launcher.errors();
  EXPECT_NE(launcher.output().find("; the API key given is not written into config/config.json\n"), std::string::npos)
      << launcher.output();
  EXPECT_EQ(root_.read("config/config.json"), config);
  EXPECT_TRUE(root_.starts().empty()) << "a program was started";
  EXPECT_EQ(launcher.output().find("k3y9z"), std::string::npos);
}

// A server binds its port only after it has daemonised, and answers
// LOADING while it reads a large saved file: the launcher waits for it.
// Here a stand-in answers LOADING on the port for 5 s; the server program
// then takes the port over.
TEST_F(LauncherEndToEnd, ARedisStillLoadingForFiveSecondsStillGivesAStartedAgent) {
  const auto src = root_.path("lib/redis/src");
  std::filesystem::rename(src / "redis-server", src / "redis-server.real");
  root_.write("lib/redis/src/redis-server",
              "#!/bin/sh\nwhile [ ! -e '" + root_.path("records/loaded").string() +
                  "' ]; do sleep 0.05; done\nexec '" + (src / "redis-server.real").string() + "' \"$@\"\n");
  std::filesystem::permissions(src / "redis-server", std::filesystem::perms::owner_all);
  std::optional<TestSupport::FakeRedis> loading;
  loading.emplace(TestSupport::loading_for(5s, [](const std::vector<std::string>&) {
                    return std::string("-LOADING Redis is loading the dataset in memory\r\n");
                  }),
                  port_);
  const auto loading_since = std::chrono::steady_clock::now();
  auto launcher = start(false);
  // Loading for 5 s, the server program waiting for its end meanwhile.
  TestSupport::wait_for([&] { return std::chrono::steady_clock::now() >= loading_since + 5s; }, 10s);
  const auto pings = loading->commands().size();
  loading.reset();
  root_.write("records/loaded", "");
  EXPECT_GE(pings, 2u) << "the launcher did not ask again while the server loaded";
  ASSERT_TRUE(everything_started(*launcher)) << launcher->output();
  EXPECT_TRUE(redis_up());
  launcher->signal(SIGTERM);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 0);
}

// A server that never gets ready within -redis.wait fails the start, and the
// stop shuts down the server this launcher started (it would otherwise
// hold the port for the next start).
TEST_F(LauncherEndToEnd, ARedisThatIsStillLoadingWhenTheWaitEndsIsShutDown) {
  std::filesystem::remove(root_.path("lib/redis/src/redis-server"));
  std::filesystem::remove(root_.path("lib/redis/src/redis-cli"));
  root_.add_silent_redis_stub();
  TestSupport::FakeRedis loading([](const std::vector<std::string>& command) {
    return std::string(command.at(0) == "SHUTDOWN" ? "+OK\r\n" : "-LOADING Redis is loading the dataset in memory\r\n");
  }, port_);
  auto launcher = start(false, {"-redis.wait", "2"});
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 1);
  EXPECT_NE(root_.launcher_log().find("[!] LOADING Redis is loading the dataset in memory (setupRedis)"), std::string::npos)
      << root_.launcher_log();
  auto commands = loading.commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "SHUTDOWN"), commands.end()) << "the server was left running";
  EXPECT_TRUE(root_.starts().empty());
}

// Start-up checks of the library after the Redis bring-up end the process
// with status 2 and the library's message, after the ordered stop: the
// server the launcher started is shut down, one it found running is not.
struct StartFailure {
  const char* name;
  const char* config;  // nullptr: no configuration file
  bool server_running;
  const char* message;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class LauncherStartFailure : public LauncherEndToEnd, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(LauncherStartFailure, StopsInOrderAndEndsWithTheLibrarysMessage) {
  const StartFailure& c = GetParam();
  std::filesystem::remove(root_.path("config/config.json"));
  if (c.config) root_.write("config/config.json", c.config);
  std::optional<TestSupport::RedisServer> running;
  if (c.server_running) {
    running.emplace();
    port_ = running->port();
  }
  auto launcher = start(!c.server_running);
  auto status_code = launcher->wait_exit(kStop);
  ASSERT_TRUE(status_code.has_value());
  EXPECT_EQ(TestSupport::exit_code(*status_code), 2);
  EXPECT_NE(launcher->errors().find(c.message), std::string::npos) << launcher->errors();
  EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos) << launcher->output();
  EXPECT_NE(root_.launcher_log().find("[-] Terminating modules"), std::string::npos);
  if (c.server_running) {
    EXPECT_TRUE(root_.redis_runs().empty());
    EXPECT_TRUE(redis_up()) << "a server found running was shut down";
  } else {
    EXPECT_EQ(root_.redis_runs().size(), 1u);
    EXPECT_TRUE(TestSupport::wait_for([&] { return !redis_up(); }, 10s)) << "the Redis server was left running";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherStartFailure,
    ::testing::Values(
        StartFailure{"NoConfigurationFile", nullptr, false, "open ..//config//config.json: No such file or directory"},
        StartFailure{"NoApiKey", "{\"General\": {}}", false, "no API key: "},
        StartFailure{"NoApiKeyWithAServerRunning", "{\"General\": {}}", true, "no API key: "}),
    [](const ::testing::TestParamInfo<StartFailure>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace launcher_scenario
