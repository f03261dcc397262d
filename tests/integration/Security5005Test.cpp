// The installed output program in the security use case against the bus
// server at 127.0.0.1:5005, which the configuration also names as the
// output server: the health results arrive through the bus wrapper and the
// stand-ins of the event detector, the sensors program and the
// remote-device reporter publish their files. With -security the first
// async message holds the device facts and the scores, and a later one the
// events and readings; with -security -network the events leave at once on
// QVXAlert_JSON, and each reported device gets its own sync and async
// message.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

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
    // The device id, and so the bus key, of the security use case.
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
    SafeRedis::Switches().reset_to_defaults();
  }
  TestSupport::ProgramRunner start(std::vector<std::string> extra) {
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-security"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = root.path();
    return TestSupport::ProgramRunner(std::string(QVX_BINARY_DIR) + "/lib/Dispatra", options);
  }
  // Runs a stand-in over a file of the given lines and waits for its end.
  void feed(const std::string& program, const std::vector<std::string>& lines) {
    const fs::path file = root.path() / (program + ".jsonl");
    {
      std::ofstream out(file);
      for (const auto& l : lines) out << l << '\n';
    }
    TestSupport::ProgramRunner::Options options;
    options.args = {"-QVX_API_KEY", kApiKey, "-crypto", "None", file.string()};
    TestSupport::ProgramRunner run(std::string(QVX_BINARY_DIR) + "/stand-ins/" + program, options);
    auto status = run.wait_exit(30s);
    ASSERT_TRUE(status) << run.errors();
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << run.errors();
  }
  static std::string enciphered(const std::string& name) {
    return SafeRedis::Custom_encrypt(SafeRedis::bus_key(), name);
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
};

const std::string kEvent = R"({"text_value":"Possible port scanning from 10.0.0.9","type":"portscan","severity":"High"})";
const std::string kReading =
    R"({"sensor_id":"door-1","sensor_name":"Cabinet door","current_value":1,"upper_value":1,"lower_value":0,)"
    R"("number_value":1,"text_value":"open","type":"door","severity":"Info"})";

// The alert side: the start-up waits for the first health result, then the
// resource monitor raises High and Info from the learned bounds and the
// health-group loop a group alert, all on QVXAlert_JSON.
TEST_F(SecurityProgram, AfterTheFirstHealthResultTheMonitorAndTheGroupLoopRaiseTheirAlerts) {
  std::ofstream(root.path() / "config/config.json") << R"({
  "General": {"APIkey": "", "Default_LAT": 52.5, "Default_LON": -1.25, "Location_Name": "Hall 2"},
  "Outlane": {"OutputLocation": "127.0.0.1:5005", "Mode": 0,
              "Mode_Continuous": {"Sync_freq": 60000, "Max_async_freq": 60000}},
  "Health_groups": [{"GroupID": 1, "GroupName": "Security"}, {"GroupID": 2, "GroupName": "Monitoring"}]
})";
  auto alerts = client.subscribe("QVXAlert_JSON");
  ASSERT_TRUE(alerts);
  auto run = start({});
  ASSERT_TRUE(run.wait_for_output("network mode disabled", 30s)) << run.output() << run.errors();
  ASSERT_TRUE(run.wait_for_output("[!] Waiting for Heath Score routine update.", 30s)) << run.output();
  ASSERT_TRUE(server.wait_for_subscribers(enciphered("Cognira_Output"))) << run.output();
  wait_for_inbound(run);
  SafeRedis::Set(client, "monitoring_14_UB", "0.4", 0, SafeRedis::Custom_encrypt);
  for (int i = 15; i <= 18; ++i) {
    SafeRedis::Set(client, "monitoring_" + std::to_string(i) + "_UB", "100", 0, SafeRedis::Custom_encrypt);
  }
  auto engine_output = [](double cpu) {
    nlohmann::json g;
    for (int i = 14; i <= 18; ++i) g["monitoring_" + std::to_string(i)]["R"] = i == 14 ? cpu : 0.1;
    return nlohmann::json{{"2", g}}.dump();
  };
  // (severity, text) of the alerts that arrive until `done` holds.
  std::vector<std::string> seen;
  auto collect = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto next = alerts.value().receive_for(2s);
      if (!next) continue;
      const auto r = feed_of(nlohmann::json::parse(next.value()))[0];
      seen.push_back(r["severity"].get<std::string>() + "|" + r["text_value"].get<std::string>());
    }
  };
  auto has = [&](const std::string& entry) { return std::find(seen.begin(), seen.end(), entry) != seen.end(); };
  const std::string high = "High|50.000 % (CPU usage) is above AI defined limit of 40.000 %";
  const std::string group = "Low|Group 1 is behaving abnormally! Security score: 50.00";
  const std::string info = "Info|30.000 % CPU usage: Now stable";

  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.5},{"GroupId":2,"HealthScore":0.8}])",
                     SafeRedis::Custom_encrypt);
  ASSERT_TRUE(run.wait_for_output("[!] Group 1 Alert Detected! MQTT msg sent! HealthScore:", 30s)) << run.output();
  SafeRedis::Publish(client, "Cognira_Output", engine_output(0.5), SafeRedis::Custom_encrypt);
  collect([&] { return has(high) && has(group); });
  EXPECT_TRUE(has(high)) << run.output();
  EXPECT_TRUE(has(group)) << run.output();

  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.95},{"GroupId":2,"HealthScore":0.95}])",
                     SafeRedis::Custom_encrypt);
  SafeRedis::Publish(client, "Cognira_Output", engine_output(0.3), SafeRedis::Custom_encrypt);
  collect([&] { return has(info); });
  EXPECT_TRUE(has(info)) << run.output();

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
  SafeRedis::Publish(client, "Analytics", R"([{"GroupId":1,"HealthScore":0.876},{"GroupId":2,"HealthScore":1.2}])",
                     SafeRedis::Custom_encrypt);
  // The static block pauses 10 s before the first message.
  auto first = async.value().receive_for(60s);
  ASSERT_TRUE(first) << run.output();
  const auto msg = nlohmann::json::parse(first.value());
  EXPECT_EQ(kinds(msg), (std::vector<std::string>{"connection", "hardware", "MACAddress", "Ethernet", "activePorts",
                                                  "agentVersion", "HealthScore", "HealthScore", "IPAddress",
                                                  "privateIP", "gateway", "activePorts", "Ethernet"}));
  EXPECT_EQ(msg["identifier"]["device_id"], SafeRedis::device_mac_address());
  EXPECT_EQ(feed_of(msg)[6]["number_value"], 87);
  EXPECT_EQ(feed_of(msg)[7]["number_value"], 120);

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
