// The sensor state table: transitions of the fixed-threshold sensors with
// their exact alerts and alert-log lines, how samples are read, the up/down
// account of the monitor's names, and three tasks evaluating at once.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "SensorRig.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;
using namespace sensor_rig;

const std::string kDefid = "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=";

std::string alert(const std::string& at, const std::string& sensor, const std::string& title,
                  const std::string& values, const std::string& text, const std::string& tag,
                  const std::string& severity) {
  return R"({"apikey":"","feedid":"","identifier":{"device_id":")" + kMac + R"("},"channel_definition_id":")" +
         kDefid + R"(","feed":[{"device_id":")" + kLibrary + R"(","edge_datetime":")" + at +
         R"(","use_case_id":"security","sensor_id":")" + sensor + R"(","sensor_name":"board (192.168.1.20) )" +
         title + R"(",)" + values + R"(,"text_value":")" + text + R"(","group_id":2,"group_name":"Monitoring",)"
         R"("rank":1,"type":")" + tag + R"(","severity":")" + severity + R"(","text_json":""}]})";
}

std::string values(int lastup, double up, double down, int lastdown) {
  auto n = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return std::string(b);
  };
  return R"("current_value":)" + n(lastup) + R"(,"upper_value":)" + n(up) + R"(,"lower_value":)" + n(down) +
         R"(,"message_type":"QVXAlert","number_value":)" + n(lastdown);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SensorStates, OneCriticalOnGoingDownAndOneInfoWithTheDowntimeOnComingBack) {
  Rig rig;
  const std::chrono::seconds downtime = 26h + 3min + 4s;
  rig.sensors.startSensor(kLibrary, "CPULoad", "50", 80);     // t+5: up
  rig.sensors.startSensor(kLibrary, "CPULoad", "91.50", 80);  // t+10: down
  rig.sensors.startSensor(kLibrary, "CPULoad", "95", 80);     // t+15: still down
  // The last evaluation comes exactly `downtime` after the one that went down.
  rig.clock.advance(downtime - 10s);
  rig.sensors.startSensor(kLibrary, "CPULoad", "70", 80);

  const auto got = rig.alerts_after(2);
  ASSERT_EQ(got.size(), 2u);
  // lastup is the age of the up sample 5 s before; no down sample before.
  EXPECT_EQ(got[0], alert("2026-12-14T09:05:17.042Z", "CPULoad", "CPU is down", values(5, 50, 50, 0),
                          "91.50 % (CPU usage) is above the set threshold of 80.00 %", "cpul", "Critical"));
  // lastup spans the down period; lastdown is the age of the repeated down.
  const int span = static_cast<int>((downtime + 5s).count());
  EXPECT_EQ(got[1], alert("2026-12-15T11:08:21.042Z", "CPULoad", "CPU: Now stable",
                          values(span, 50, 50, span - 10), "70 % (CPU usage): Now stable. Downtime: 26 h 3 m 4 s",
                          "cpul", "Info"));
  const std::string log = rig.alert_log();
  EXPECT_EQ(count_of(log, "\n"), 2u) << log;
  EXPECT_NE(log.find(" QVXAlert: 91.50 % (CPU usage) is above the set threshold of 80.00 %\n"), std::string::npos);
  EXPECT_NE(log.find(" QVXAlert: 70 % (CPU usage): Now stable\n"), std::string::npos) << log;
  EXPECT_EQ(rig.sensors.entry(kLibrary, "CPULoad").scan_count, 4);
  EXPECT_TRUE(rig.stops.empty());
  // One pause of 5 s per evaluation, and nothing else.
  EXPECT_EQ(rig.clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, 5s));
}

TEST(SensorStates, HowEachMemberReadsItsSample) {
  struct Case {
    const char* sensor;
    const char* sample;
    double threshold;
    bool counted;  // parsed, so up_count or down_count moved
    bool down;
  } cases[] = {
      {"CPULoad", "85%", 80, false, false},       {"MemoryLoad", "85%", 80, false, false},
      {"DiskLoad", "85%", 80, true, true},        {"DiskSpaceUsage", "85%", 80, true, true},
      {"TrafficDownload", "85%", 80, true, true}, {"TrafficUpload", "85%", 80, true, true},
      {"CPULoad", " 85 ", 90, true, false},       {"TrafficUpload", "\t85\n", 90, true, false},
      {"CPULoad", "NaN", 80, true, true},         {"DiskLoad", "abc", 80, false, false},
      {"MemoryLoad", "80", 80, true, true},       {"MemoryLoad", "79.99", 80, true, false},
      {"CPULoad", "+85", 80, true, true},         {"CPULoad", "", 80, false, false},
      {"CPULoad", "1e400", 80, false, false},     {"CPULoad", "95", 0, false, false},
  };
  Rig rig(false);
  std::size_t alerts = 0;
  int device = 0;
  for (const Case& c : cases) {
    // A device of its own for each case, so every case starts up.
    const std::string dev = "device-" + std::to_string(device++);
    rig.sensors.startSensor(dev, c.sensor, c.sample, c.threshold);
    const SensorEntry e = rig.sensors.entry(dev, c.sensor);
    const std::string what = std::string(c.sensor) + " \"" + c.sample + "\"";
    EXPECT_EQ(e.scan_count, 1) << what;
    EXPECT_EQ(e.up_count + e.down_count, c.counted ? 1 : 0) << what;
    EXPECT_EQ(e.down_count, c.down ? 1 : 0) << what;
    EXPECT_EQ(e.last_status, c.down ? 1 : 0) << what;
    if (c.down) ++alerts;
    const auto got = rig.alerts_after(alerts);
    ASSERT_EQ(got.size(), alerts) << what;
    if (c.down) {
      // The message shows the trimmed text as it came, "%" and all.
      EXPECT_NE(got.back().find(std::string(R"("text_value":")") + c.sample + " "), std::string::npos)
          << got.back();
    }
  }
}

TEST(SensorStates, TheTrafficMembersWriteNoLogAndTheUploadRecoveryKeepsItsText) {
  Rig rig(false);
  rig.sensors.startSensor(kLibrary, "TrafficUpload", "3.00", 2);
  rig.sensors.startSensor(kLibrary, "TrafficUpload", "1.00", 2);
  rig.sensors.startSensor(kLibrary, "TrafficDownload", "3.00", 2);
  rig.sensors.startSensor(kLibrary, "DiskSpaceUsage", "99.00", 50);
  const auto got = rig.alerts_after(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find(R"("text_value":"3.00 MB/S (Traffic Upload) is above the set threshold of 2.00 MB/S")"),
            std::string::npos);
  EXPECT_NE(got[0].find(R"("type":"trafful")"), std::string::npos);
  EXPECT_NE(got[1].find(R"("text_value":"1.00 MB/S Traffic Upload: Now stable. Downtime: 0 h 0 m 0 s")"),
            std::string::npos);
  EXPECT_NE(got[2].find(R"(Traffic_Download is down","current_value")"), std::string::npos);
  EXPECT_NE(got[2].find(R"("type":"traffdl")"), std::string::npos);
  EXPECT_NE(got[3].find(R"("type":"diskl")"), std::string::npos);
  const std::string log = rig.alert_log();
  EXPECT_EQ(count_of(log, "\n"), 1u) << log;
  EXPECT_NE(log.find("QVXAlert: 99.00 % (Disk Usage) is above the set threshold of 50.00 %"), std::string::npos);
}

TEST(SensorStates, StateSurvivesAThresholdOfZeroWhichStillCountsItsScans) {
  Rig rig(false);
  rig.sensors.startSensor(kLibrary, "CPULoad", "95", 80);  // down: Critical
  rig.sensors.startSensor(kLibrary, "CPULoad", "95", 0);   // off: only scanned
  rig.sensors.startSensor(kLibrary, "CPULoad", "10", 0);
  rig.sensors.startSensor(kLibrary, "CPULoad", "95", 80);  // still down: nothing
  rig.sensors.startSensor(kLibrary, "CPULoad", "10", 80);  // up: Info
  const auto got = rig.alerts_after(2);
  ASSERT_EQ(got.size(), 2u);
  // 5 scans, 1 up, 2 down: the two evaluations without a threshold lower both.
  EXPECT_NE(got[1].find(R"("upper_value":20,"lower_value":40)"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find(R"("severity":"Info")"), std::string::npos);
  const SensorEntry e = rig.sensors.entry(kLibrary, "CPULoad");
  EXPECT_EQ(e.scan_count, 5);
  EXPECT_EQ(e.last_status, 0);
}

TEST(SensorStates, UpDownAccountOfTheMonitorsNames) {
  Rig rig;
  // Events at 0, 30, 100 and 110 s (each call's pause is part of the gap).
  rig.sensors.startSensor("AI_CPU", "AI_CPU", "down", 0);
  EXPECT_EQ(rig.sensors.ai_figures("AI_CPU").AI_Uptime, 0);
  rig.clock.advance(25s);
  rig.sensors.startSensor("AI_CPU", "AI_CPU", "up", 0);
  AiFigures f = rig.sensors.ai_figures("AI_CPU");
  EXPECT_EQ(f.AI_Uptime, 0);  // the first period reports nothing
  EXPECT_EQ(f.AI_Downtime, 0);
  EXPECT_EQ(f.AI_LastDown, 30);
  rig.clock.advance(60s);
  rig.sensors.startSensor("AI_CPU", "AI_CPU", "Up", 0);  // not an event; its pause moves time
  rig.sensors.startSensor("AI_CPU", "AI_CPU", "down", 0);
  f = rig.sensors.ai_figures("AI_CPU");
  EXPECT_EQ(f.AI_Uptime, 70);
  EXPECT_EQ(f.AI_Downtime, 30);
  EXPECT_EQ(f.AI_LastUp, 70);
  EXPECT_EQ(f.AI_LastDown, 100);
  rig.clock.advance(5s);
  rig.sensors.startSensor("AI_CPU", "AI_CPU", "up", 0);
  f = rig.sensors.ai_figures("AI_CPU");
  EXPECT_EQ(f.AI_Uptime, 63.64);
  EXPECT_EQ(f.AI_Downtime, 36.36);
  EXPECT_EQ(f.AI_LastUp, 80);
  EXPECT_EQ(f.AI_LastDown, 10);
  const SensorEntry e = rig.sensors.entry("AI_CPU", "AI_CPU");
  EXPECT_EQ(e.scan_count, 5);
  EXPECT_EQ(e.up_count, 2);
  EXPECT_EQ(e.down_count, 2);
  EXPECT_EQ(rig.alerts_after(0).size(), 0u);
  EXPECT_EQ(rig.alert_log(), "");
}

TEST(SensorStates, BackToBackEventsGiveZeroNotNaN) {
  Rig rig(false);
  for (const char* event : {"down", "up", "down", "up"}) {
    rig.sensors.startSensor("AI_RAM", "AI_RAM", event, 0);
    const AiFigures f = rig.sensors.ai_figures("AI_RAM");
    EXPECT_EQ(f.AI_Uptime, 0) << event;
    EXPECT_EQ(f.AI_Downtime, 0) << event;
  }
  EXPECT_EQ(rig.sensors.entry("AI_RAM", "AI_RAM").up_count, 2);
}

// The two feeds and the monitor evaluate at once: every count is exact and
// every transition gives one alert.
TEST(SensorStates, ThreeTasksAtOnce) {
  Rig rig(false);
  constexpr int kRounds = 40;
  auto feed = [&](std::vector<const char*> sensors) {
    for (int i = 0; i < kRounds; ++i) {
      for (const char* s : sensors) rig.sensors.startSensor(kLibrary, s, i % 2 == 0 ? "90.00" : "10.00", 50);
    }
  };
  {
    std::jthread metric(feed, std::vector<const char*>{"DiskLoad", "MemoryLoad", "CPULoad", "DiskSpaceUsage"});
    std::jthread traffic(feed, std::vector<const char*>{"TrafficUpload", "TrafficDownload"});
    std::jthread monitor([&] {
      for (int i = 0; i < kRounds; ++i) {
        rig.sensors.startSensor("AI_CPU", "AI_CPU", i % 2 == 0 ? "down" : "up", 0);
        (void)rig.sensors.ai_figures("AI_CPU");
      }
    });
  }
  for (const char* s : {"DiskLoad", "MemoryLoad", "CPULoad", "DiskSpaceUsage", "TrafficUpload", "TrafficDownload"}) {
    const SensorEntry e = rig.sensors.entry(kLibrary, s);
    EXPECT_EQ(e.scan_count, kRounds) << s;
    EXPECT_EQ(e.down_count, kRounds / 2) << s;
    EXPECT_EQ(e.up_count, kRounds / 2) << s;
  }
  EXPECT_EQ(rig.sensors.entry("AI_CPU", "AI_CPU").scan_count, kRounds);
  // Each sensor goes down and back up every two rounds.
  const std::size_t transitions = 6 * kRounds;
  const auto got = rig.alerts_after(transitions);
  EXPECT_EQ(got.size(), transitions);
  EXPECT_EQ(count_of(rig.alert_log(), "\n"), 4u * kRounds);
}

}  // namespace
}  // namespace Dispatra
