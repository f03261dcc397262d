// The installed output program in the security use case against the bus
// server at 127.0.0.1:5005, which the configuration also names as the
// output server: the health results and the learning engine's readings
// arrive through the bus wrapper, and the stand-ins of the event detector,
// the sensors program, the remote-device reporter and the writer of the
// learned bounds publish theirs. The whole use case runs enciphered, in
// network mode, in pass-through mode and in storage mode; with -cv too the
// vision listener runs beside it. With -security the first async message
// holds the device facts and the scores, and a later one the events and
// readings; with -security -network the events leave at once on
// QVXAlert_JSON, and each reported device gets its own sync and async
// message. The sensor evaluations pause 5 s each for real, so a run takes
// some 40 s.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/BusListener.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace security_5005_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "security-it-api-key-0123456789abcdef";

const char* kConfig = R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
              "Mode_Continuous": {"Sync_freq": 60000, "Max_async_freq": 500}},
  "SNMP_Enabled_Devices": [{"Device_Name": "sw", "Device_Type": "switch", "Device_IP": "10.0.0.9",
                            "SNMP_Community": "public"}]
})";

class SecurityProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path() / "config");
    fs::create_directories(root.path() / "data/logs");
    std::ofstream(root.path() / "config/config.json") << kConfig;
    use_crypto("None");
  }
  // The crypto mode of this process, the programs and the stand-ins, with
  // the device id, and so the bus key, of the security use case.
  void use_crypto(const std::string& crypto) {
    crypto_ = crypto;
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values(crypto, SafeRedis::deviceMAC(), kApiKey);
    SafeRedis::Switches().reset_to_defaults();
  }
  TestSupport::ProgramRunner start(std::vector<std::string> extra) {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-crypto", crypto_, "-security"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = root.path();
    return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  }
  // Runs a stand-in with the given arguments and waits for its end.
  void stand_in(const std::string& program, const std::vector<std::string>& args) {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-crypto", crypto_};
    options.args.insert(options.args.end(), args.begin(), args.end());
    TestSupport::ProgramRunner run(std::string(QVX_BINARY_DIR) + "/stand-ins/" + program, options);
    auto status = run.wait_exit(30s);
    ASSERT_TRUE(status) << run.errors();
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.errors();
  }
  // Runs a feed stand-in over a file of the given lines.
  void feed(const std::string& program, const std::vector<std::string>& lines) {
    const fs::path file = root.path() / (program + ".jsonl");
    {
      std::ofstream out(file);
      for (const auto& l : lines) out << l << '\n';
    }
    stand_in(program, {file.string()});
  }
  // A channel name as the bus wrapper puts it on the server.
  static std::string enciphered(const std::string& name) {
    return SafeRedis::pass_through() ? name : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), name);
  }
  // The records of a message in either envelope form.
  static nlohmann::json feed_of(const nlohmann::json& msg) {
    return msg.contains("data") ? msg["data"]["feed"] : msg["feed"];
  }
  static std::vector<std::string> kinds(const nlohmann::json& msg) {
    std::vector<std::string> out;
    for (const auto& r : feed_of(msg)) out.push_back(r["message_type"].get<std::string>());
    return out;
  }
  void wait_for_inbound(TestSupport::ProgramRunner& run) {
    ASSERT_TRUE(server.wait_for_subscribers(enciphered("Analytics"))) << run.output();
    ASSERT_TRUE(server.wait_for_subscribers("Normara")) << run.output();
    ASSERT_TRUE(server.wait_for_subscribers("Sensors")) << run.output();
  }

  TestSupport::RedisServer server{TestSupport::RedisServer::kBusPort};
  TestSupport::TempDir root{"security-it"};
  SafeRedis::RedisClient client{server.address()};
  std::string crypto_;
};

const std::string kEvent = R"({"text_value":"Possible port scanning from 10.0.0.9","type":"portscan","severity":"High"})";
const std::string kReading =
    R"({"sensor_id":"door-1","sensor_name":"Cabinet door","current_value":1,"upper_value":1,"lower_value":0,)"
    R"("number_value":1,"text_value":"open","type":"door","severity":"Info"})";

// The whole use case as a run of the installed program sees it: the
// stand-ins publish events, readings, remote-device reports and the
// learned bounds; this test publishes, through the wrapper, the learning
// engine's readings and the health results. Start-up waits for the first
// health result, then the resource monitor raises High and, once the
// Monitoring group is healthy again, Info; the health-group loop a group
// alert; the disk-space sensor a Critical on a 1 % threshold; the feeds
// send metric messages (in storage mode the stored window, merged, after
// the first alert) and device facts and events.
struct UseCaseRun {
  const char* name;
  const char* crypto;
  bool network;
  bool storage;
};

void PrintTo(const UseCaseRun& run, std::ostream* os) { *os << run.name; }

class SecurityUseCase : public SecurityProgram, public ::testing::WithParamInterface<UseCaseRun> {
 protected:
  // A message as JSON; what does not parse as an envelope with a feed
  // list reads as one with an empty list, so that it matches nothing.
  static nlohmann::json parsed(const std::string& text) {
    auto msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_object()) {
      const auto data = msg.find("data");
      const nlohmann::json& envelope = data != msg.end() ? *data : msg;
      if (envelope.is_object() && envelope.contains("feed") && envelope["feed"].is_array()) return msg;
    }
    return nlohmann::json{{"feed", nlohmann::json::array()}};
  }
  // (severity, text) of the record of an alert message.
  static std::string alert_of(const std::string& text) {
    const auto f = feed_of(parsed(text));
    if (f.empty() || !f[0].is_object()) return "";
    return f[0].value("severity", "") + "|" + f[0].value("text_value", "");
  }
  // The sensor ids of a message's records.
  static std::vector<std::string> sensor_ids(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& r : feed_of(parsed(text))) out.push_back(r.is_object() ? r.value("sensor_id", "") : "");
    return out;
  }
  // How many feed messages of this device a sync message holds: each
  // traffic message has one xNetwork record, each metric message one xCPU.
  static long feed_messages_in(const std::string& text) {
    const auto ids = sensor_ids(text);
    return std::count(ids.begin(), ids.end(), "xNetwork") + std::count(ids.begin(), ids.end(), "xCPU");
  }
  static std::string engine_output(double cpu, bool by_id) {
    nlohmann::json g;
    for (int i = 14; i <= 18; ++i) {
      g[by_id ? std::to_string(100 + i) : "monitoring_" + std::to_string(i)]["R"] = i == 14 ? cpu : 0.1;
    }
    return nlohmann::json{{"2", g}}.dump();
  }
  std::size_t stored_lines() const {
    std::ifstream in(root.path() / "data/models/securityData");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_P(SecurityUseCase, RunsEveryTaskAndEmitsItsAlertsRecordsAndFacts) {
  const UseCaseRun& p = GetParam();
  const auto began = std::chrono::steady_clock::now();
  use_crypto(p.crypto);
  nlohmann::json config = nlohmann::json::parse(R"({
    "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
    "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
                "Mode_Continuous": {"Sync_freq": 60000, "Max_async_freq": 1000},
                "Mode_Storage": {"Max_Rows": 100, "Max_Secs": 3600, "Post_Event_Send_Time_secs": 3600}},
    "Health_groups": [{"GroupID": 1, "GroupName": "Security"}, {"GroupID": 2, "GroupName": "Monitoring"}],
    "Monitoring_Alert_Threshold": {"Cpu_percentage": 0, "Memory_percentage": 0, "DiskUtilization_percentage": 0,
                                   "DiskUsage_percentage": 1, "NetworkTrafficUpload_MB_per_sec": 0,
                                   "NetworkTrafficDownload_MB_per_sec": 0},
    "SNMP_Enabled_Devices": [{"Device_Name": "sw", "Device_Type": "switch", "Device_IP": "10.0.0.9",
                              "SNMP_Community": "public"}]
  })");
  if (p.storage) {
    // The window must hold several messages when the first alert comes,
    // and that alert be the monitor's, which this test times.
    config["Outlane"]["Mode"] = 1;
    config["Monitoring_Alert_Threshold"]["DiskUsage_percentage"] = 0;
  }
  std::ofstream(root.path() / "config/config.json") << config.dump();
  if (p.network) {
    // The monitor's channel ids; the first device in byte order gives them.
    server.command({"SET", "ID_MAP",
                    R"({"dev-b":{"monitoring_14":214},"dev-a":{"monitoring_14":114,"monitoring_15":115,)"
                    R"("monitoring_16":116,"monitoring_17":117,"monitoring_18":118}})"});
  }
  using Coding = TestSupport::BusListener::Coding;
  TestSupport::BusListener alerts(client, "QVXAlert_JSON", Coding::Plain);
  TestSupport::BusListener sync(client, "Security_Sync_JSON", Coding::Plain);
  TestSupport::BusListener async(client, "Security_Async_JSON", Coding::Plain);

  auto run = start(p.network ? std::vector<std::string>{"-network"} : std::vector<std::string>{});
  ASSERT_TRUE(run.wait_for_output(p.network ? "network mode enabled" : "network mode disabled", 30s))
      << run.output() << run.errors();
  ASSERT_TRUE(run.wait_for_output("[!] Waiting for Heath Score routine update.", 30s)) << run.output();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Cognira_Output"))) << run.output();
  wait_for_inbound(run);
  if (p.network) {
    ASSERT_TRUE(server.wait_for_subscribers("Network_Devices", 2)) << run.output();
  }
  stand_in("MonitoringBounds", {"14=0.4", "15=100", "16=100", "17=100", "18=100"});
  // Until the first health result the score loop has not started.
  EXPECT_EQ(run.output().find("[*] Group "), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("[!] Group "), std::string::npos) << run.output();

  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.5},{"GroupId":2,"HealthScore":0.5}])",
                     SafeRedis::Custom_encrypt);
  ASSERT_TRUE(run.wait_for_output("[!] Group 1 Alert Detected! MQTT msg sent! HealthScore:", 30s)) << run.output();
  auto has_alert = [&](const std::string& wanted) {
    return alerts.wait_for([&](const std::string& m) { return alert_of(m) == wanted; }, 0, 90s) >= 0;
  };
  EXPECT_TRUE(has_alert("Low|Group 1 is behaving abnormally! Security score: 50.00")) << run.output();

  if (p.storage) {
    // Nothing leaves for the sync channel while the window fills.
    ASSERT_TRUE(TestSupport::wait_for([&] { return stored_lines() >= 2; }, 90s)) << run.output();
    EXPECT_EQ(sync.count(), 0u);
  }
  SafeRedis::Publish(client, "Cognira_Output", engine_output(0.5, p.network), SafeRedis::Custom_encrypt);
  EXPECT_TRUE(has_alert("High|50.000 % (CPU usage) is above AI defined limit of 40.000 %")) << run.output();

  if (p.storage) {
    // The alert has set QVX through the wrapper; the async feed's check
    // raises the trigger and the next feed message sends the whole window,
    // its own records last; later ones pass singly.
    const long merged = sync.wait_for([](const std::string&) { return true; }, 0, 60s);
    ASSERT_EQ(merged, 0) << run.output();
    const std::string window = sync.messages()[0];
    EXPECT_GE(feed_messages_in(window), 3) << window;
    EXPECT_EQ(window.rfind(R"({"apikey":null,"feedid":null,"identifier":{"device_id":")", 0), 0u) << window;
    ASSERT_GE(sync.wait_for([](const std::string&) { return true; }, 1, 60s), 1) << run.output();
    EXPECT_EQ(feed_messages_in(sync.messages()[1]), 1) << sync.messages()[1];
    EXPECT_EQ(stored_lines(), 0u);
    EXPECT_NE(run.output().find("sending all data"), std::string::npos);
  } else {
    EXPECT_GE(alerts.wait_for(
                  [](const std::string& m) {
                    const std::string a = alert_of(m);
                    return a.rfind("Critical|", 0) == 0 &&
                           a.find(" % (Disk Usage) is above the set threshold of 1.00 %") != std::string::npos;
                  },
                  0, 90s),
              0)
        << run.output();
    for (const char* id : {"xNetwork", "xCPU"}) {
      EXPECT_GE(sync.wait_for(
                    [&](const std::string& m) {
                      const auto ids = sensor_ids(m);
                      return std::find(ids.begin(), ids.end(), id) != ids.end();
                    },
                    0, 90s),
                0)
          << id << run.output();
    }
  }
  if (p.network) {
    // Each message is wrapped with its device id.
    for (const auto& m : sync.messages()) {
      EXPECT_EQ(parsed(m).value("deviceId", ""), SafeRedis::device_mac_address()) << m;
    }
  }

  // Device facts, and the events: buffered for the async feed, or at once
  // on the alert channel in network mode.
  EXPECT_GE(async.wait_for(
                [&](const std::string& m) {
                  const auto msg = parsed(m);
                  const auto& f = feed_of(msg);
                  return !f.empty() && f[0].is_object() && f[0].value("message_type", "") == "connection" &&
                         msg.value("deviceId", SafeRedis::device_mac_address()) == SafeRedis::device_mac_address();
                },
                0, 60s),
            0)
      << run.output();
  if (p.network) {
    feed("Normara", {R"({"text_value":"A new connection","type":"conn","severity":"Low","device_mac":"de:ad:be:ef:00:02"})"});
    EXPECT_GE(alerts.wait_for(
                  [](const std::string& m) {
                    const auto msg = parsed(m);
                    return msg.value("deviceId", "") == "de:ad:be:ef:00:02" && !feed_of(msg).empty() &&
                           feed_of(msg)[0].value("sensor_name", "").find("A new connection has been established!") !=
                               std::string::npos;
                  },
                  0, 60s),
              0)
        << run.output();
  } else {
    feed("Normara", {kEvent});
    feed("Sensors", {kReading});
    auto event_in_async = [&](const std::string& part) {
      return async.wait_for(
                 [&](const std::string& m) {
                   for (const auto& r : feed_of(parsed(m))) {
                     if (r.is_object() && r.value("message_type", "") == "QVXAlert" &&
                         r.value("sensor_name", "").find(part) != std::string::npos)
                       return true;
                   }
                   return false;
                 },
                 0, 60s) >= 0;
    };
    EXPECT_TRUE(event_in_async(") Possible port scanning!")) << run.output();
    EXPECT_TRUE(event_in_async("Cabinet door")) << run.output();
  }

  // Healthy again: the group loop says so, and the monitor sends Info for
  // the resource back under its bound (readings are sent until the
  // monitor has seen the new health).
  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.95},{"GroupId":2,"HealthScore":0.95}])",
                     SafeRedis::Custom_encrypt);
  ASSERT_TRUE(run.wait_for_output("[*] Group 1 is above the threshold again.", 30s)) << run.output();
  const std::string info = "Info|30.000 % CPU usage: Now stable";
  bool stable = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!stable && std::chrono::steady_clock::now() < deadline) {
    SafeRedis::Publish(client, "Cognira_Output", engine_output(0.3, p.network), SafeRedis::Custom_encrypt);
    stable = alerts.wait_for([&](const std::string& m) { return alert_of(m) == info; }, 0, 8s) >= 0;
  }
  EXPECT_TRUE(stable) << run.output();
  std::vector<std::string> seen;
  for (const auto& m : alerts.messages()) seen.push_back(alert_of(m));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "High|50.000 % (CPU usage) is above AI defined limit of 40.000 %"),
            1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), info), 1);

  EXPECT_FALSE(run.wait_exit(10ms).has_value());  // still running
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0);
  EXPECT_NE(run.output().find("[!] Ctrl + C captured. Exiting program"), std::string::npos);
  std::cout << p.name << " run took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Runs, SecurityUseCase,
                         ::testing::Values(UseCaseRun{"Enciphered", "None", false, false},
                                           UseCaseRun{"EncipheredNetwork", "None", true, false},
                                           UseCaseRun{"PassThrough", "QUORVEX_580", false, false},
                                           UseCaseRun{"EncipheredStorage", "None", false, true}),
                         [](const ::testing::TestParamInfo<UseCaseRun>& run) { return run.param.name; });

// With -cv as well the vision listener runs beside the security tasks from
// the start, before the first health result, on the security use case's
// bus key; the APM road does not run.
TEST_F(SecurityProgram, WithTheVisionSwitchTooTheVisionListenerRunsBesideTheSecurityTasks) {
  std::ofstream(root.path() / "config/config.json") << R"({
  "General": {"APIkey": "cv-apikey", "Device": "cam-1", "Default_LAT": 52.5, "Default_LON": -1.25,
              "Location_Name": "Hall 2"},
  "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
              "Mode_Continuous": {"Sync_freq": 60000, "Max_async_freq": 60000}},
  "ComputerVision": {"ImageSources": [{"ID": 4, "AssetID": "Line", "Rank": 3}]}
})";
  auto run = start({"-cv"});
  ASSERT_TRUE(run.wait_for_output("Starting Dispatra module. \tUse Case: ComputerVision", 30s))
      << run.output() << run.errors();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("ComputerVisionOutput"))) << run.output();
  wait_for_inbound(run);
  ASSERT_TRUE(run.wait_for_output("[!] Waiting for Heath Score routine update.", 30s)) << run.output();
  EXPECT_NE(run.output().find("network mode disabled"), std::string::npos);
  EXPECT_EQ(server.subscribers(enciphered("Cognira_Output_RAW")), 0);
  stand_in("VisionEngine",
           {"-security", "-GroupID", "4", "-GroupName", "Line", "-Classification", "Scratch", "-count", "1"});
  EXPECT_TRUE(run.wait_for_output("Stored CV data", 30s)) << run.output() << run.errors();
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0);
}

TEST_F(SecurityProgram, SendsTheDeviceFactsScoresAndBufferedEventsOnTheAsyncChannel) {
  const auto began = std::chrono::steady_clock::now();
  auto async = client.subscribe("Security_Async_JSON");
  ASSERT_TRUE(async);
  auto run = start({});
  wait_for_inbound(run);
  // The device's own scores come after those of more groups than the store
  // would keep of groups no task reads (1024): they count all the same.
  nlohmann::json scores = nlohmann::json::array();
  for (int g = 1000; g < 1000 + 1100; ++g) scores.push_back({{"GroupId", g}, {"HealthScore", 0.5}});
  scores.push_back({{"GroupId", 1}, {"HealthScore", 0.876}});
  scores.push_back({{"GroupId", 2}, {"HealthScore", 1.2}});
  SafeRedis::Publish(client, "Analytics", scores.dump(), SafeRedis::Custom_encrypt);
  // The static block pauses 10 s before the first message.
  auto first = async.value().receive_for(60s);
  ASSERT_TRUE(first) << run.output();
  const auto msg = nlohmann::json::parse(first.value());
  EXPECT_EQ(kinds(msg), (std::vector<std::string>{"connection", "hardware", "MACAddress", "Ethernet", "activePorts",
                                                  "agentVersion", "HealthScore", "HealthScore", "IPAddress",
                                                  "privateIP", "gateway", "activePorts", "Ethernet"}));
  EXPECT_EQ(msg["identifier"]["device_id"], SafeRedis::device_mac_address());
  EXPECT_EQ(feed_of(msg)[6]["number_value"], 87);
  // A score beyond 1 is refused, with a line: the group keeps its default.
  EXPECT_EQ(feed_of(msg)[7]["number_value"], 100);
  EXPECT_NE(run.output().find("Refused the health score 1.2 of group 2: a score is from 0 to 1"), std::string::npos)
      << run.output();

  feed("Normara", {"{broken", kEvent});
  feed("Sensors", {kReading});
  std::vector<std::string> events;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (events.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto next = async.value().receive_for(5s);
    if (!next) continue;
    for (const auto& r : feed_of(nlohmann::json::parse(next.value()))) {
      if (r["message_type"] == "QVXAlert") events.push_back(r["sensor_name"].get<std::string>());
    }
  }
  ASSERT_EQ(events.size(), 2u) << run.output();
  EXPECT_NE(events[0].find(") Possible port scanning!"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "Cabinet door");
  // The event that does not decode is in the dated alert log.
  bool logged = false;
  for (const auto& e : fs::directory_iterator(root.path() / "data/logs")) {
    if (e.path().filename().string().rfind("quorvex-QVXAlerts-", 0) != 0) continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    logged = logged || text.find("Error parsing message on Normara Output: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_FALSE(run.wait_exit(10ms).has_value());  // still running
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0);
  std::cout << "security use case run took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
}

TEST_F(SecurityProgram, NetworkModeSendsEventAlertsAtOnceAndEachReportedDeviceAsItsOwn) {
  const auto began = std::chrono::steady_clock::now();
  auto alerts = client.subscribe("QVXAlert_JSON");
  auto sync = client.subscribe("Security_Sync_JSON");
  auto async = client.subscribe("Security_Async_JSON");
  ASSERT_TRUE(alerts && sync && async);
  auto run = start({"-network"});
  wait_for_inbound(run);
  ASSERT_TRUE(server.wait_for_subscribers("Network_Devices", 2)) << run.output();
  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":3,"HealthScore":0.5}])", SafeRedis::Custom_encrypt);
  // Wait for the store to hold it: the first async message comes after it.
  ASSERT_TRUE(async.value().receive_for(60s)) << run.output();

  feed("Normara", {R"({"text_value":"A new connection","type":"conn","severity":"Low","device_mac":"de:ad:be:ef:00:02"})"});
  auto alert = alerts.value().receive_for(30s);
  ASSERT_TRUE(alert) << run.output();
  const auto a = nlohmann::json::parse(alert.value());
  SCOPED_TRACE(alert.value());
  EXPECT_EQ(a["deviceId"], "de:ad:be:ef:00:02");
  EXPECT_EQ(a["data"]["feed"][0]["sensor_name"].get<std::string>().find("A new connection has been established!") !=
                std::string::npos,
            true);

  feed("NetworkDevices",
       {"not a report",
        R"({"10.0.0.9":{"ID":"de:ad:be:ef:00:01","Hostname":"switch-1","OS":"RouterOS 7","Uptime":"86400",)"
        R"("CPU":"12.5","MEM":"40","rcv_eth0":"300","trans_eth0":"100","ports":"de:ad:be:ef:00:01-22"}})"});
  // This device's own metric and traffic feeds share the channel: the
  // reported device's message is the one under its id.
  nlohmann::json sm;
  const auto sync_deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < sync_deadline) {
    auto s = sync.value().receive_for(5s);
    if (!s) continue;
    auto m = nlohmann::json::parse(s.value());
    if (m.value("deviceId", "") == "de:ad:be:ef:00:01") {
      sm = std::move(m);
      break;
    }
  }
  ASSERT_FALSE(sm.is_null()) << run.output();
  EXPECT_EQ(sm["deviceId"], "de:ad:be:ef:00:01");
  EXPECT_EQ(feed_of(sm).size(), 4u);
  EXPECT_EQ(feed_of(sm)[0]["sensor_name"], "eth0");
  EXPECT_EQ(feed_of(sm)[0]["lower_bound"], 300);
  nlohmann::json device_facts;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (device_facts.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto next = async.value().receive_for(5s);
    if (!next) continue;
    auto m = nlohmann::json::parse(next.value());
    if (m["deviceId"] == "de:ad:be:ef:00:01") device_facts = m;
  }
  ASSERT_FALSE(device_facts.is_null()) << run.output();
  EXPECT_EQ(kinds(device_facts), (std::vector<std::string>{"connection", "hardware", "DeviceName", "MACAddress",
                                                           "activePorts", "agentVersion", "HealthScore",
                                                           "HealthScore", "IPAddress", "privateIP"}));
  EXPECT_EQ(feed_of(device_facts)[6]["number_value"], 50);
  EXPECT_FALSE(run.wait_exit(10ms).has_value());  // still running
  run.signal(SIGTERM);
  auto status = run.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 0);
  std::cout << "network mode run took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
}

}  // namespace
}  // namespace security_5005_scenario
