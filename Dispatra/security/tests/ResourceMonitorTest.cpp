// The AI-bound resource monitor against a real output server in both
// crypto modes: the bounds written through the bus wrapper, an injected
// health store and a manual clock (whose 5 s sensor pauses tell the
// transitions apart from the 1 s pause of every examined message).
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Readers.h"
#include "ResourceMonitor.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "SensorRig.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;
using sensor_rig::Rig;

struct MonitorRig {
  explicit MonitorRig(bool pass_through) {
    SafeRedis::set_process_values(pass_through ? "QUORVEX_580" : "None", sensor_rig::kLibrary, "monitor-test-key");
    monitor = make(Configuration::MonitoringAlertThreshold{});
  }
  std::unique_ptr<ResourceMonitor> make(Configuration::MonitoringAlertThreshold thresholds) {
    MonitorContext c;
    c.output = &rig.output;
    c.health = &health;
    c.sensors = &rig.sensors;
    c.alerts = &rig.alerts;
    c.log = &rig.log;
    c.host_name = "board";
    c.ip = "192.168.1.20";
    c.thresholds = thresholds;
    c.sleeper = &rig.clock;
    c.clock = &rig.clock;
    c.console = &console;
    c.error_log = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      errors.push_back(l);
    };
    c.warning_log = [this](const std::string& l) {
      std::lock_guard lock(mutex);
      warnings.push_back(l);
    };
    return std::make_unique<ResourceMonitor>(std::move(c));
  }
  void bound(int channel, const std::string& text) {
    SafeRedis::Set(rig.client, "monitoring_" + std::to_string(channel) + "_UB", text, 0, SafeRedis::Custom_encrypt);
  }
  // CPU's bound as given, the others far above any reading.
  void bounds(const std::string& cpu) {
    bound(14, cpu);
    for (int i = 15; i <= 18; ++i) bound(i, "100");
  }
  static std::string engine_output(double cpu, const std::string& key = "monitoring_14") {
    nlohmann::json g;
    g[key]["R"] = cpu;
    for (int i = 15; i <= 18; ++i) g["monitoring_" + std::to_string(i)]["R"] = 0.1;
    nlohmann::json m;
    m["2"] = g;
    m["1"] = nlohmann::json::object();
    return m.dump();
  }
  void health_of_2(double h) { health.merge({{2, h}}); }
  // Pauses of the sensor transitions (5 s) and of examined messages (1 s).
  int count_sleeps(std::chrono::nanoseconds d) const {
    int n = 0;
    for (auto s : rig.clock.sleeps()) n += s == d;
    return n;
  }
  // (severity, type, text_value) of each alert received, after `n` arrived.
  std::vector<std::string> alerts(std::size_t n) const {
    std::vector<std::string> out;
    for (const std::string& a : rig.alerts_after(n)) {
      const auto j = nlohmann::json::parse(a);
      const auto& r = j["feed"][0];
      out.push_back(r["severity"].get<std::string>() + "|" + r["type"].get<std::string>() + "|" +
                    r["text_value"].get<std::string>());
    }
    return out;
  }

  Rig rig;
  HealthStore health;
  std::ostringstream console;
  std::mutex mutex;
  std::vector<std::string> errors, warnings;
  std::unique_ptr<ResourceMonitor> monitor;
};

class ResourceMonitorTest : public ::testing::TestWithParam<bool> {};

TEST_P(ResourceMonitorTest, LatchTableHighThenInfoAndALatchClearedByHighHealth) {
  MonitorRig m(GetParam());
  m.bounds("0.4");
  m.health_of_2(0.8);
  m.monitor->message(MonitorRig::engine_output(0.5));
  EXPECT_EQ(m.monitor->latches()[0], 1);
  m.monitor->message(MonitorRig::engine_output(0.6));  // still over: silent
  EXPECT_EQ(m.count_sleeps(5s), 1);
  EXPECT_EQ(m.count_sleeps(1s), 2);

  m.health_of_2(0.95);
  m.monitor->message(MonitorRig::engine_output(0.3));  // back under with high health
  EXPECT_EQ(m.monitor->latches()[0], 0);

  m.health_of_2(0.8);
  m.monitor->message(MonitorRig::engine_output(0.5));
  m.health_of_2(0.95);
  m.monitor->message(MonitorRig::engine_output(0.5));  // over, but health is high: cleared, no alert
  EXPECT_EQ(m.monitor->latches()[0], 0);
  EXPECT_EQ(m.count_sleeps(5s), 3);
  m.health_of_2(0.8);
  m.monitor->message(MonitorRig::engine_output(0.5));  // a new High

  EXPECT_EQ(m.alerts(4), (std::vector<std::string>{
                             "High|cob|50.000 % (CPU usage) is above AI defined limit of 40.000 %",
                             "Info|cob|30.000 % CPU usage: Now stable",
                             "High|cob|50.000 % (CPU usage) is above AI defined limit of 40.000 %",
                             "High|cob|50.000 % (CPU usage) is above AI defined limit of 40.000 %",
                         }));
  EXPECT_TRUE(m.rig.stops.empty());
  EXPECT_TRUE(m.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(CryptoModes, ResourceMonitorTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "PassThrough" : "Enciphered"; });

TEST(ResourceMonitorBoundaries, NoTransitionAtTheEdges) {
  MonitorRig m(true);
  struct Case {
    const char* what;
    double health;
    double reading;
    std::string bound;
    std::int32_t fixed;
  };
  const std::vector<Case> cases = {
      {"health exactly 90", 0.9, 0.5, "0.4", 0},
      {"reading equal to its bound", 0.8, 0.4, "0.4", 0},
      {"bound of 0", 0.8, 0.5, "0", 0},
      {"a fixed threshold", 0.8, 0.5, "0.4", 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configuration::MonitoringAlertThreshold t;
    t.Cpu_percentage = c.fixed;
    auto monitor = m.make(t);
    m.bounds(c.bound);
    m.health_of_2(c.health);
    const int before = m.count_sleeps(5s);
    monitor->message(MonitorRig::engine_output(c.reading));
    EXPECT_EQ(m.count_sleeps(5s), before);
    EXPECT_EQ(monitor->latches()[0], 0);
  }

  // At exactly 90 a latched metric back under its bound stays latched.
  auto monitor = m.make({});
  m.bounds("0.4");
  m.health_of_2(0.8);
  monitor->message(MonitorRig::engine_output(0.5));
  m.health_of_2(0.9);
  monitor->message(MonitorRig::engine_output(0.3));
  EXPECT_EQ(monitor->latches()[0], 1);
}

TEST(ResourceMonitorInputs, MissingAndBadValuesSkipWithoutEndingTheTask) {
  MonitorRig m(false);
  m.health_of_2(0.8);
  // CPU's bound absent: nothing examined, no pause.
  for (int i = 15; i <= 18; ++i) m.bound(i, "0.01");  // all over: none examined
  m.monitor->message(MonitorRig::engine_output(0.5));
  EXPECT_TRUE(m.rig.clock.sleeps().empty());

  // A bound that is no number, a missing channel and a missing group: the
  // metric or message skipped, one warning per cause.
  m.bounds("0.4");
  m.bound(15, "lots");
  m.monitor->message(MonitorRig::engine_output(0.5, "monitoring_99"));
  m.monitor->message(MonitorRig::engine_output(0.5, "monitoring_99"));
  m.monitor->message(R"({"1":{}})");
  m.monitor->message(R"({"1":{}})");
  EXPECT_EQ(m.warnings.size(), 3u);
  EXPECT_EQ(m.count_sleeps(1s), 2);  // the two examined messages

  m.monitor->message("not json");
  EXPECT_NE(m.rig.root.read(AlertLog::dated_file(kAlertLogName, m.rig.clock.now()))
                .find("Error parsing message on Engine Output: "),
            std::string::npos);

  // Then a good message still alerts.
  m.bound(15, "100");
  m.monitor->message(MonitorRig::engine_output(0.5));
  EXPECT_EQ(m.alerts(1).size(), 1u);
}

TEST(ResourceMonitorInputs, TrafficIsShownInMegabytesPerSecond) {
  MonitorRig m(true);
  m.bounds("100");
  m.bound(17, "5");
  m.health_of_2(0.5);
  nlohmann::json msg = nlohmann::json::parse(MonitorRig::engine_output(0.1));
  msg["2"]["monitoring_17"]["R"] = 10.48576;
  m.monitor->message(msg.dump());
  EXPECT_EQ(m.alerts(1), (std::vector<std::string>{
                             "High|tdob|1.000 MB/S (Traffic download) is above AI defined limit of 0.477 MB/S"}));
}

TEST(ResourceMonitorNetwork, ChannelsAreLookedUpByTheIdsOfIdMap) {
  MonitorRig m(false);
  ASSERT_TRUE(m.rig.client.set(
      kIdMapKey, R"({"dev-b":{"monitoring_14":7},"dev-a":{"monitoring_14":3,"monitoring_15":4,"monitoring_16":5,)"
                 R"("monitoring_17":6,"monitoring_18":8}})"));
  m.monitor->load_id_map();
  EXPECT_EQ(m.monitor->monitoring_channel_id().at("monitoring_14"), "3");  // dev-a before dev-b
  EXPECT_EQ(m.monitor->monitoring_channel_id().at("monitoring_18"), "8");

  m.bounds("0.4");
  m.health_of_2(0.8);
  const std::string msg =
      R"({"2":{"3":{"R":0.5},"4":{"R":0.1},"5":{"R":0.1},"6":{"R":0.1},"8":{"R":0.1}}})";
  m.monitor->message2(msg);
  m.monitor->message2("garbage");  // only the short pause
  EXPECT_EQ(m.count_sleeps(100ms), 2);
  EXPECT_EQ(m.count_sleeps(1s), 1);
  EXPECT_EQ(m.alerts(1), (std::vector<std::string>{
                             "High|cob|50.000 % (CPU usage) is above AI defined limit of 40.000 %"}));
  EXPECT_TRUE(m.warnings.empty());
}

TEST(ResourceMonitorInputs, AMessageBeyondTheReadersBoundIsRefusedBeforeItIsParsed) {
  MonitorRig m(true);
  m.bounds("0.4");
  m.health_of_2(0.8);
  // A valid engine output, padded past the bound with blanks.
  const std::string big = MonitorRig::engine_output(0.5) + std::string(kMaxMessageBytes, ' ');
  m.monitor->message(big);
  m.monitor->message2(big);
  EXPECT_EQ(m.count_sleeps(1s), 0);  // nothing examined
  EXPECT_EQ(m.count_sleeps(100ms), 1);
  const std::string log = m.rig.root.read(AlertLog::dated_file(kAlertLogName, m.rig.clock.now()));
  EXPECT_NE(log.find("Error parsing message on Engine Output: a message of " + std::to_string(big.size()) +
                     " bytes is longer than " + std::to_string(kMaxMessageBytes)),
            std::string::npos)
      << log;
  // At the bound it is taken.
  m.monitor->message(MonitorRig::engine_output(0.5));
  EXPECT_EQ(m.alerts(1).size(), 1u);
}

// A flood of engine outputs that cannot be read: ten alert-log lines a
// minute, then the count of the rest, and the monitor goes on.
TEST(ResourceMonitorInputs, AFloodOfUnreadableMessagesWritesAFewAlertLogLinesAMinute) {
  MonitorRig m(true);
  m.bounds("0.4");
  m.health_of_2(0.8);
  for (int i = 0; i < 3000; ++i) m.monitor->message(i % 2 ? "{" : "[]");
  auto lines = [&] {
    std::istringstream in(m.rig.root.read(AlertLog::dated_file(kAlertLogName, m.rig.clock.now())));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  };
  EXPECT_EQ(lines().size(), std::size_t(kUnreadableLinesPerMinute));
  m.rig.clock.advance(60s);
  m.monitor->message(MonitorRig::engine_output(0.5));
  const auto after = lines();
  ASSERT_EQ(after.size(), std::size_t(kUnreadableLinesPerMinute) + 1);
  EXPECT_EQ(after.back(), "Unreadable messages on Cognira_Output: " + std::to_string(3000 - kUnreadableLinesPerMinute) +
                              " more lines left out (at most 10 a minute)");
  EXPECT_EQ(m.alerts(1).size(), 1u);
}

TEST(ResourceMonitorNetwork, AnIdMapOfAnotherTypeIsWarnedAboutOnceAndWatchesNothing) {
  MonitorRig m(true);
  ASSERT_TRUE(m.rig.client.command({"HSET", kIdMapKey, "dev-a", "1"}));
  m.monitor->load_id_map();
  m.monitor->load_id_map();
  EXPECT_TRUE(m.monitor->monitoring_channel_id().empty());
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_NE(m.warnings[0].find("WRONGTYPE"), std::string::npos) << m.warnings[0];
  EXPECT_TRUE(m.rig.stops.empty());
}

TEST(ResourceMonitorTask, MessagesOnTheBusThroughTheWrapperRaiseTheAlert) {
  MonitorRig m(false);
  m.bounds("0.4");
  m.health_of_2(0.8);
  std::jthread task([&](std::stop_token stop) { m.monitor->monitoring(stop); });
  // Published until the subscription takes one; the latch keeps it to one alert.
  for (int i = 0; i < 200 && m.rig.alert_listener.messages().empty(); ++i) {
    SafeRedis::Publish(m.rig.client, kEngineOutputChannel, MonitorRig::engine_output(0.5), SafeRedis::Custom_encrypt);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(m.alerts(1).size(), 1u);
  task.request_stop();
}

}  // namespace
}  // namespace Dispatra
