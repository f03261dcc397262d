// The security use case as `EDITION=security scripts/run` starts it: the
// security edition's launcher on a fresh root with the sample gateway's
// configuration (a shorter feed period and training, a disk-usage threshold
// every disk passes), this build's feature shaping as lib/Inlane and output
// program as lib/Outlane, and the stand-ins of the outside programs. With no
// models the launcher runs the security training while the sensors
// stand-in feeds the device's readings through the feature shaping; then the
// output program sends its metric messages, its alerts and its async facts
// (the sample's events among them); the API key is on no command line of
// this system's programs. SIGTERM stops everything in order and
// leaves nothing running. The programs use the bus at 127.0.0.1:5005, hence
// the fixed port.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "EditionRoot.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_edition_5005_scenario {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "security-edition-api-key-0123456789";
const bool kSlow = TestSupport::emulated();
const std::chrono::seconds kLong = kSlow ? 300s : 120s;

// The records of a message in either envelope form; none for what does not
// parse as one.
nlohmann::json records_of(const std::string& text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object()) return nlohmann::json::array();
  const auto data = msg.find("data");
  const nlohmann::json& envelope = data != msg.end() ? *data : msg;
  if (!envelope.is_object() || !envelope.contains("feed") || !envelope["feed"].is_array())
    return nlohmann::json::array();
  return envelope["feed"];
}

bool has_record(const std::string& text, const std::string& key, const std::string& part) {
  for (const auto& r : records_of(text)) {
    if (r.is_object() && r.value(key, "").find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(SecurityEdition, TrainsThenSendsMetricsAlertsAndFactsAndStopsCleanly) {
  TestSupport::AgentRoot root;
  EditionTest::lay_out(root, "security", {"Featrix", "Cognira", "Analyra", "Dispatra"},
                       {"Watcher", "Exporter", "Normara", "Sensors"}, {{"Inlane", "Featrix"}, {"Outlane", "Dispatra"}});
  fs::create_directories(root.path("samples"));
  fs::copy_file(QVX_SOURCE_DIR "/samples/security/events.jsonl", root.path("samples/events.jsonl"));
  std::ifstream in(QVX_SOURCE_DIR "/samples/security/config.json");
  nlohmann::json config = nlohmann::json::parse(in);
  config["General"]["APIkey"] = kKey;
  config["AI_general"]["AiFeedRate"] = kSlow ? 500 : 200;
  config["AI_general"]["InitialPeriodSecs"] = 2;
  config["AI_general"]["TrainingSecs"] = 20;
  for (auto& c : config["Channels"]) c["SampleRate"] = config["AI_general"]["AiFeedRate"];
  config["Monitoring_Alert_Threshold"]["DiskUsage_percentage"] = 1;
  config["Outlane"]["Mode_Continuous"]["Max_async_freq"] = 1000;
  config["Outlane"]["Mode_Continuous"]["Sync_freq"] = 2000;
  root.write("config/config.json", config.dump(1));

  TestSupport::ProgramRunner::Options lo;
  lo.cwd = root.root();
  lo.unset_env = {"QVX_API_KEY", "api_key"};
  std::optional<TestSupport::ProgramRunner> launcher;
  launcher.emplace((root.root() / "bin/launcher").string(), lo);
  auto diagnostics = [&] { return "\n--- launcher:\n" + launcher->output() + launcher->errors() + EditionTest::logs_of(root); };

  SafeRedis::RedisOptions ro;
  ro.dial_timeout = 2s;
  ro.read_timeout = 10s;
  SafeRedis::RedisClient bus("127.0.0.1:5005", ro);
  ASSERT_TRUE(TestSupport::wait_for([&] { return bus.ping().ok(); }, 60s)) << diagnostics();
  using Coding = TestSupport::BusListener::Coding;
  TestSupport::BusListener alerts(bus, "QVXAlert_JSON", Coding::Plain);
  TestSupport::BusListener sync(bus, "Security_Sync_JSON", Coding::Plain);
  TestSupport::BusListener async(bus, "Security_Async_JSON", Coding::Plain);

  EXPECT_TRUE(launcher->wait_for_output("Quorvex Security 1.5.2", 30s)) << diagnostics();
  ASSERT_TRUE(launcher->wait_for_output("Training Mode set", 30s)) << diagnostics();
  ASSERT_TRUE(launcher->wait_for_output("Cognira starting training", kLong)) << diagnostics();
  ASSERT_TRUE(launcher->wait_for_output("Training complete!", kLong)) << diagnostics();
  EXPECT_TRUE(fs::exists(root.path("data/models/model_1")));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root.launcher_log().find("[-] Everything started") != std::string::npos; }, kLong))
      << diagnostics();
  // The API key: on the command line of the outside program that takes it
  // there (the exporter stand-in), never on one of this system's programs,
  // lib/Inlane (a link to Featrix) included, which takes it from its
  // environment: every local user reads command lines.
  {
    bool inlane_seen = false;
    bool exporter_seen = false;
    for (pid_t pid : EditionTest::processes_in(root.root())) {
      const auto words = EditionTest::proc_words(pid, "cmdline");
      std::string line;
      for (const auto& w : words) line += w + " ";
      if (line.find("Exporter") != std::string::npos) {
        exporter_seen = true;
        const auto flag = std::find(words.begin(), words.end(), "-QVX_API_KEY");
        EXPECT_TRUE(flag != words.end() && flag + 1 != words.end() && flag[1] == kKey) << line;
        continue;
      }
      EXPECT_TRUE(line.find(kKey) == std::string::npos) << "the key on the command line: " << line;
      if (line.find("lib/Inlane") != std::string::npos || line.find("lib/Featrix") != std::string::npos) {
        inlane_seen = true;
        const auto env = EditionTest::proc_words(pid, "environ");
        EXPECT_TRUE(std::find(env.begin(), env.end(), std::string("api_key=") + kKey) != env.end())
            << "no key in the environment of: " << line;
      }
    }
    EXPECT_TRUE(inlane_seen) << EditionTest::command_lines(EditionTest::processes_in(root.root()));
    EXPECT_TRUE(exporter_seen) << EditionTest::command_lines(EditionTest::processes_in(root.root()));
  }
  // The console says what runs and what the output waits for.
  EXPECT_TRUE(launcher->wait_for_output("[*] Running: lib/Analyra, lib/Cognira, lib/Exporter, lib/Inlane, ", 10s))
      << diagnostics();
  EXPECT_TRUE(launcher->wait_for_output("[*] lib/Outlane waits for the first health result", 10s)) << diagnostics();
  EXPECT_TRUE(launcher->wait_for_output("[*] First health result received", kLong)) << diagnostics();

  // The disk-usage alert on the threshold every disk passes; the metric
  // feed; the device facts and the sample's events in the async feed.
  EXPECT_GE(alerts.wait_for([](const std::string& m) { return has_record(m, "text_value", "(Disk Usage) is above"); }, 0,
                            kLong),
            0)
      << diagnostics();
  EXPECT_GE(sync.wait_for([](const std::string& m) { return has_record(m, "sensor_id", "xCPU"); }, 0, kLong), 0)
      << diagnostics();
  EXPECT_GE(async.wait_for([](const std::string& m) { return has_record(m, "message_type", "connection"); }, 0, kLong),
            0)
      << diagnostics();
  EXPECT_GE(async.wait_for([](const std::string& m) { return has_record(m, "sensor_name", "Possible port scanning!"); },
                           0, kLong),
            0)
      << diagnostics();
  // The monitor's learned bounds, as a user writes them: the console says
  // they are there.
  {
    TestSupport::ProgramRunner::Options bo;
    bo.cwd = root.root();
    bo.args = {"14=0.9", "15=0.9", "16=0.9", "17=100", "18=100"};
    TestSupport::ProgramRunner bounds(QVX_BINARY_DIR "/stand-ins/MonitoringBounds", bo);
    auto written = bounds.wait_exit(30s);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(TestSupport::exit_code(*written), 0) << bounds.errors();
  }
  EXPECT_TRUE(launcher->wait_for_output("[*] The resource monitor has its learned bounds", 30s)) << diagnostics();
  // What a user reads: the exporter stand-in's file holds the three channels.
  const std::string exported = root.read("data/Exporter/messages.log");
  for (const char* channel : {"QVXAlert_JSON {", "Security_Sync_JSON {", "Security_Async_JSON {"}) {
    EXPECT_NE(exported.find(channel), std::string::npos) << channel;
  }

  EXPECT_FALSE(launcher->wait_exit(10ms).has_value()) << diagnostics();
  launcher->signal(SIGTERM);
  auto status = launcher->wait_exit(kSlow ? 120s : 60s);
  ASSERT_TRUE(status.has_value()) << diagnostics();
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << diagnostics();
  EXPECT_NE(launcher->output().find("[*] Quorvex ended"), std::string::npos) << diagnostics();
  EXPECT_TRUE(TestSupport::wait_for([&] { return EditionTest::processes_in(root.root()).empty(); }, 30s))
      << "left running:\n" << EditionTest::command_lines(EditionTest::processes_in(root.root())) << diagnostics();
}

}  // namespace
}  // namespace security_edition_5005_scenario
