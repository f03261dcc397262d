// The remote-device reports: the metric and fact records of a device, its
// health groups, its ports, and the two tasks on a real server going on
// past reports and devices they cannot read.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "RemoteDevices.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/RedisServer.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

const RemoteSite kSite{51.5, -0.12, "Plant 2"};
const std::string kAt = "2026-12-14T09:05:07.042Z";

// A device whose report is readable as it stands. The extra fields are assigned last and replace
// those of the same name, so {"CPU", ""} spoils just that field and a failure can be put down to
// it.
RemoteDevice device(std::map<std::string, std::string> extra) {
  RemoteDevice d;
  d.address = "10.0.0.9";
  d.fields = {{"ID", "de:ad:be:ef:00:01"}, {"Hostname", "sw-1"}, {"OS", "RouterOS"},
              {"Uptime", "3600"},           {"CPU", "12.5"},      {"MEM", "40"}};
  for (auto& [k, v] : extra) d.fields[k] = v;
  return d;
}

TEST(RemoteDevicesTest, InterfaceRecordsHalveAndCapTheirTrafficAndTheSummariesFollow) {
  // The interface name is the part after the first underscore, up to the next: "rcv_br_lan" and
  // "trans_br" meet as "br". The receive keys decide which interfaces are reported, and the
  // transmit value is looked up by name.
  auto records = device_metrics(device({{"rcv_br_lan", "300"}, {"trans_br", "100"}, {"rcv_eth1", "0"},
                                        {"trans_eth2", "999"}}),
                                kSite, kAt);
  ASSERT_TRUE(records) << records.error().text;
  const auto& r = records.value();
  ASSERT_EQ(r.size(), 4u);  // br, then xNetwork, xCPU, xRAM; eth1 all zero, eth2 no receive key
  EXPECT_EQ(r[0].sensor_id, "xInterface");
  EXPECT_EQ(r[0].sensor_name, "br");
  // The upper bound is the transmit figure and the lower bound the receive figure, both as
  // reported. temp_1 and temp_2 are their halves, held to 100 at most: 100 / 2 = 50, and 300 / 2 =
  // 150 becomes 100.
  EXPECT_EQ(r[0].upper_bound, 100);
  EXPECT_EQ(r[0].lower_bound, 300);
  EXPECT_EQ(r[0].temp_1, 50);
  EXPECT_EQ(r[0].temp_2, 100);  // 150 capped
  EXPECT_EQ(r[0].machine_usage_time, 3600);
  EXPECT_EQ(r[0].device_id, "de:ad:be:ef:00:01");
  EXPECT_EQ(r[0].host_device_id, "sw-1");
  EXPECT_EQ(r[0].device_os, "RouterOS");
  EXPECT_EQ(r[0].gateway_id, "");
  EXPECT_EQ(r[0].latitude, 51.5);
  EXPECT_EQ(r[0].longitude, -0.12);
  EXPECT_EQ(r[0].location_name, "Plant 2");
  EXPECT_EQ(r[0].group_id, 1);
  EXPECT_EQ(r[0].group_name, "Monitoring");
  EXPECT_EQ(r[0].edge_datetime, kAt);
  EXPECT_EQ(r[1].sensor_id, "xNetwork");
  EXPECT_EQ(r[1].sensor_name, "Network");
  // The network summary carries the traffic in its bounds as the interface record does, but leaves
  // the temperatures at 0.
  EXPECT_EQ(r[1].upper_bound, 100);
  EXPECT_EQ(r[1].lower_bound, 300);
  EXPECT_EQ(r[1].temp_1, 0);
  EXPECT_EQ(r[2].sensor_id, "xCPU");
  EXPECT_EQ(r[2].normalized_value, 12.5);
  EXPECT_EQ(r[3].sensor_id, "xRAM");
  EXPECT_EQ(r[3].sensor_name, "RAM");
  EXPECT_EQ(r[3].normalized_value, 40);

  // An interface with no traffic either way gets no record, while the three summaries are still
  // written, so the list begins with xNetwork.
  auto quiet = device_metrics(device({{"rcv_eth0", "0"}, {"trans_eth0", "0"}}), kSite, kAt);
  ASSERT_TRUE(quiet);
  ASSERT_EQ(quiet.value().size(), 3u);
  EXPECT_EQ(quiet.value()[0].sensor_id, "xNetwork");

  // A transmit value that is not a number counts 0; the receive side still reports.
  auto half = device_metrics(device({{"rcv_wlan0", "10"}, {"trans_wlan0", "lots"}}), kSite, kAt);
  ASSERT_TRUE(half);
  EXPECT_EQ(half.value()[0].upper_bound, 0);
  EXPECT_EQ(half.value()[0].temp_2, 5);

  // Unlike a bad transmit value, each of these fails the whole device: a receive value that is no
  // number, a receive key without an underscore, a fractional uptime, an empty CPU, and "nan",
  // which many number parsers would accept.
  for (const auto& bad : std::vector<std::map<std::string, std::string>>{
           {{"rcv_eth0", "x"}}, {{"rcvd", "1"}}, {{"Uptime", "1.5"}}, {{"CPU", ""}}, {{"MEM", "nan"}}}) {
    EXPECT_FALSE(device_metrics(device(bad), kSite, kAt)) << bad.begin()->first;
  }
}

// Both messages of one reported device, whole: every field of every record
// as its table gives it (the metric records with unix_time and time_span
// null, like this device's own feeds), in the network-mode envelope with
// null apikey and feedid.
TEST(RemoteDevicesTest, BothMessagesOfADeviceAreWrittenFieldByField) {
  TestSupport::ManualClock clock;
  HealthStore health;
  // Only group 3 has a score. The device is the first configured one, so its groups are 3 and 4:
  // the first health fact shows 0.873 as 87, the second falls back to 100.
  health.merge({{3, 0.873}});
  std::vector<std::pair<std::string, std::string>> sent;
  RemoteDevicesContext ctx;
  ctx.health = &health;
  ctx.SNMP_Enabled_Devices = {{"a", "switch", "10.0.0.9", "public"}};
  ctx.site = kSite;
  ctx.readVersion = [] { return std::string("1.4.2"); };
  ctx.handle_output = [&](const std::string& msg, const std::string& channel, const std::string&, int) {
    sent.emplace_back(channel, msg);
  };
  ctx.clock = &clock;
  // Both messages are readable here, so a single error line fails the test.
  ctx.error_log = [](const std::string& line) { ADD_FAILURE() << line; };
  const std::string report = R"({"10.0.0.9":{"ID":"de:ad:be:ef:00:01","Hostname":"sw-1","OS":"RouterOS",)"
                             R"("Uptime":"7","CPU":"12.5","MEM":"40","rcv_eth0":"300","trans_eth0":"100",)"
                             R"("ports":"de:ad:be:ef:00:01-22"}})";
  // The start time is taken before the clock moves on 60 seconds. The two stamps then differ, and
  // the expected texts show which records carry the task's start and which the time of the
  // message.
  const std::string start = getEdgeDateTime(clock.now());
  clock.advance(60s);
  const std::string now = getEdgeDateTime(clock.now());
  network_devices_sync_message(ctx, report);
  network_devices_async_message(ctx, start, report);
  ASSERT_EQ(sent.size(), 2u);

  const std::string id = "de:ad:be:ef:00:01";
  // Builds the expected record as text, not as parsed JSON, so the order of the fields and the
  // form of the numbers (40, not 40.0) are checked too. The caller passes ready fragments for the
  // parts that vary.
  auto metric = [&](const std::string& sensor, const std::string& name, const std::string& values,
                    const std::string& temps) {
    return R"({"device_id":")" + id + R"(","edge_datetime":")" + now +
           R"(","host_device_id":"sw-1","gateway_id":"","use_case_id":"security","sensor_id":")" + sensor +
           R"(","sensor_name":")" + name + R"(","latitude":51.5,"longitude":-0.12,"unix_time":null,)"
           R"("time_span":null,)" + values + R"(,"machine_usage_time":7,)" + temps +
           R"(,"temp_3":"","temp_4":0,"location_name":"Plant 2","device_os":"RouterOS","group_id":1,)"
           R"("group_name":"Monitoring","rank":1})";
  };
  const std::string zero_temps = R"("temp_1":0,"temp_2":0)";
  EXPECT_EQ(sent[0].first, "Security_Sync_JSON");
  EXPECT_EQ(sent[0].second,
            R"({"deviceId":")" + id + R"(","data":{"apikey":null,"feedid":null,"identifier":{"device_id":")" + id +
                R"("},"channel_definition_id":"Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=","feed":[)" +
                metric("xInterface", "eth0", R"("upper_bound":100,"normalized_value":0,"lower_bound":300)",
                       R"("temp_1":50,"temp_2":100)") +
                "," +
                metric("xNetwork", "Network", R"("upper_bound":100,"normalized_value":0,"lower_bound":300)",
                       zero_temps) +
                "," +
                metric("xCPU", "CPU", R"("upper_bound":0,"normalized_value":12.5,"lower_bound":0)", zero_temps) +
                "," +
                metric("xRAM", "RAM", R"("upper_bound":0,"normalized_value":40,"lower_bound":0)", zero_temps) +
                "]}}");

  // The expected fact record. The time is a parameter because the facts of one message do not
  // share it, and the group name follows the group number.
  auto fact = [&](const std::string& at, const std::string& type, const std::string& text, int number,
                  int group) {
    return R"({"device_id":")" + id + R"(","edge_datetime":")" + at +
           R"(","use_case_id":"security","sensor_id":"","sensor_name":"","current_value":0,"upper_value":0,)"
           R"("lower_value":0,"message_type":")" + type + R"(","number_value":)" + std::to_string(number) +
           R"(,"text_value":")" + text + R"(","group_id":)" + std::to_string(group) + R"(,"group_name":")" +
           (group == 2 ? "Monitoring" : "Security") + R"(","rank":1,"type":"","severity":"","text_json":""})";
  };
  EXPECT_EQ(sent[1].first, "Security_Async_JSON");
  // Ports, agent version and the two health scores carry the current time, as they are worked out
  // when the message is made. The six facts about the device's identity carry the start time
  // passed in.
  EXPECT_EQ(sent[1].second,
            R"({"deviceId":")" + id + R"(","data":{"apikey":null,"feedid":null,"identifier":{"device_id":")" + id +
                R"("},"channel_definition_id":"Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=","feed":[)" +
                fact(start, "connection", "SNMP", 0, 1) + "," + fact(start, "hardware", "RouterOS", 0, 1) + "," +
                fact(start, "DeviceName", "sw-1", 0, 1) + "," + fact(start, "MACAddress", id, 0, 1) + "," +
                fact(now, "activePorts", "22", 0, 1) + "," + fact(now, "agentVersion", "1.4.2", 0, 1) + "," +
                fact(now, "HealthScore", "", 87, 1) + "," + fact(now, "HealthScore", "", 100, 2) + "," +
                fact(start, "IPAddress", "10.0.0.9", 0, 1) + "," + fact(start, "privateIP", "10.0.0.9", 0, 1) +
                "]}}");
}

TEST(RemoteDevicesTest, GroupsComeFromTheLastEntryOfTheAddressAndTheFactsKeepTheirOrder) {
  const std::vector<Configuration::SnmpDevice> devices = {
      {"a", "switch", "10.0.0.9", "public"}, {"b", "router", "10.0.0.7", "public"}, {"c", "ap", "10.0.0.7", "x"}};
  EXPECT_EQ(device_groups(devices, "10.0.0.9"), (std::pair<std::int64_t, std::int64_t>{3, 4}));
  EXPECT_EQ(device_groups(devices, "10.0.0.7"), (std::pair<std::int64_t, std::int64_t>{7, 8}));
  EXPECT_FALSE(device_groups(devices, "10.0.0.1"));
  // An address has to match whole; a prefix of a configured one finds nothing.
  EXPECT_FALSE(device_groups(devices, "10.0.0."));

  HealthStore health;
  // Groups 0 to 2 are decoys: a score taken from one of them would show as 40, 20 or 30 instead of
  // the expected 87 or 100.
  health.merge({{0, 0.4}, {1, 0.2}, {2, 0.3}, {3, 0.873}});
  int n = 0;
  // Numbers its calls, which shows that each fact stamped with the current time asks for it anew,
  // in the order of the list.
  auto now = [&] { return "now-" + std::to_string(++n); };
  // The port list names another device in the middle. Its port 80 must not appear, and the search
  // has to go on past it to reach 443.
  RemoteDevice d = device({{"ports", "de:ad:be:ef:00:01-22 de:ad:be:ef:00:02-80 de:ad:be:ef:00:01-443"}});
  const auto facts = device_facts(d, health, devices, "1.4.2", kAt, now);
  ASSERT_EQ(facts.size(), 10u);
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"connection", "SNMP"},         {"hardware", "RouterOS"}, {"DeviceName", "sw-1"},
      {"MACAddress", "de:ad:be:ef:00:01"}, {"activePorts", "22, 443"}, {"agentVersion", "1.4.2"},
      {"HealthScore", ""},            {"HealthScore", ""},      {"IPAddress", "10.0.0.9"},
      {"privateIP", "10.0.0.9"}};
  for (std::size_t i = 0; i < facts.size(); ++i) {
    EXPECT_EQ(facts[i].message_type, expect[i].first) << i;
    EXPECT_EQ(facts[i].text_value, expect[i].second) << i;
    EXPECT_EQ(facts[i].device_id, "de:ad:be:ef:00:01");
    // Facts 4 to 7 are the ones stamped on the spot: fact 4 gets "now-1" and fact 7 "now-4". The
    // others keep the time handed in.
    EXPECT_EQ(facts[i].edge_datetime, i >= 4 && i <= 7 ? "now-" + std::to_string(i - 3) : kAt) << i;
    EXPECT_EQ(facts[i].group_id, i == 7 ? 2 : 1);
  }
  EXPECT_EQ(facts[6].number_value, 87);
  EXPECT_EQ(facts[7].number_value, 100);  // group 4 has no score
  EXPECT_EQ(facts[7].group_name, "Monitoring");

  // Not configured: no groups, so 100 and 100, not this device's own scores
  // nor those of group 0.
  d.address = "192.168.9.9";
  const auto unknown = device_facts(d, health, devices, "", kAt, now);
  EXPECT_EQ(unknown[6].number_value, 100);
  EXPECT_EQ(unknown[7].number_value, 100);
}

TEST(RemoteDevicesTest, PortsAreTakenForTheGivenIdLiterally) {
  struct Case {
    std::string input, mac, ports;
  };
  // Entries may be parted by blanks or commas, and one without digits after the dash is dropped.
  // The id is found anywhere in the text, also inside a longer word, so "x(aa)-5" counts for
  // "(aa)". An empty id matches nothing, where a plain search would match everywhere.
  for (const Case& c : std::vector<Case>{
           {"aa-22 bb-80 aa-443", "aa", "22, 443"},
           {"aa-22,aa-,aa-x,aa-8080", "aa", "22, 8080"},
           {"aa-22 bb-80", "cc", ""},
           {"aa-22 bb-80", "", ""},
           {"a.-1 ab-2", "a.", "1"},  // no pattern: "." is itself
           {"x(aa)-5 (aa)-6", "(aa)", "5, 6"},
           {"", "aa", ""},
       }) {
    EXPECT_EQ(extractPortsByMAC(c.input, c.mac), c.ports) << c.input << " / " << c.mac;
  }
}

TEST(RemoteDevicesTest, ReportsDecodeAsObjectsOfTextsOnly) {
  // A device with no fields at all still decodes; what it lacks is a matter for the code that
  // builds the records.
  auto ok = decode_report(R"({"10.0.0.9":{"ID":"x","rcv_a":"1"},"10.0.0.8":{}})");
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_EQ(ok.value().size(), 2u);
  // One wrong value refuses the whole report: empty text, an array, a device that is no object, a
  // number or null where a text belongs, and JSON that breaks off.
  for (const char* bad : {"", "[]", R"({"a":1})", R"({"a":{"ID":1}})", R"({"a":{"ID":null}})", "{"}) {
    EXPECT_FALSE(decode_report(bad)) << bad;
  }
}

// A flood of reports that cannot be read, taken by both tasks: ten error
// lines a minute for the two together, then the count of the rest.
TEST(RemoteDevicesTest, AFloodOfUnreadableReportsGivesAFewErrorLinesAMinute) {
  TestSupport::ManualClock clock;
  HealthStore health;
  std::vector<std::string> errors;
  std::ostringstream console;
  RemoteDevicesContext ctx;
  ctx.health = &health;
  ctx.site = kSite;
  ctx.readVersion = [] { return std::string("1.4.2"); };
  ctx.handle_output = [](const std::string&, const std::string&, const std::string&, int) {};
  ctx.clock = &clock;
  ctx.console = &console;
  ctx.error_log = [&](const std::string& line) { errors.push_back(line); };
  const std::string bad_device = R"({"10.0.0.8":{"ID":"bad","Uptime":"1","CPU":"x","MEM":"1"}})";
  // The clock stands still, so all 4000 calls fall into one minute. The sync task alternates
  // between a device it cannot read and a report it cannot decode, so both kinds of line draw on
  // the same allowance.
  for (int i = 0; i < 2000; ++i) {
    network_devices_sync_message(ctx, i % 2 ? "{" : bad_device);
    network_devices_async_message(ctx, "start", "{");
  }
  EXPECT_EQ(errors.size(), std::size_t(kUnreadableLinesPerMinute));
  // The console is held down as well, not just the error log.
  EXPECT_LT(console.str().size(), 1000u);
  clock.advance(60s);
  network_devices_sync_message(ctx, "{");
  // The first line of the next minute brings two entries: the count of what was left out, 4000 -
  // 10 = 3990, and then the line for the new report itself.
  ASSERT_EQ(errors.size(), std::size_t(kUnreadableLinesPerMinute) + 2);
  EXPECT_EQ(errors[kUnreadableLinesPerMinute], "Unreadable messages on Network_Devices: " +
                                                   std::to_string(4000 - kUnreadableLinesPerMinute) +
                                                   " more lines left out (at most 10 a minute)");
  EXPECT_EQ(errors.back().rfind("Skipped a report on Network_Devices: ", 0), 0u) << errors.back();
}

TEST(RemoteDevicesTest, TasksOnAServerSkipWhatTheyCannotReadAndSendTheRest) {
  TestSupport::RedisServer server;
  TestSupport::ManualClock clock;
  HealthStore health;
  // Guards sent and errors: the two tasks call handle_output and error_log from their own threads
  // while the test reads the results.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;  // channel, message
  std::vector<std::string> errors;
  RemoteDevicesContext ctx;
  ctx.client = SafeRedis::RedisClient(server.address());
  ctx.health = &health;
  ctx.SNMP_Enabled_Devices = {{"a", "switch", "10.0.0.9", "public"}};
  ctx.site = kSite;
  ctx.readVersion = [] { return std::string("1.4.2"); };
  ctx.handle_output = [&](const std::string& msg, const std::string& channel, const std::string& file, int slot) {
    EXPECT_EQ(file, "securityData");
    EXPECT_EQ(slot, 0);
    std::lock_guard lock(mutex);
    sent.emplace_back(channel, msg);
  };
  ctx.clock = &clock;
  ctx.sleeper = &clock;
  ctx.error_log = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    errors.push_back(line);
  };
  {
    // Each task gets the stop token of its thread. Leaving the block asks both to stop and joins
    // them, also when an assertion returns early.
    std::jthread sync([&](std::stop_token stop) { Network_Devices_subscribe_Sync(ctx, stop); });
    std::jthread async([&](std::stop_token stop) { Network_Devices_subscribe_Async(ctx, stop); });
    // Redis does not keep a published message for later subscribers, so both tasks must be
    // listening before the first PUBLISH. The wait also comes before the clock is moved, so the
    // async task's start time is the earlier one.
    ASSERT_TRUE(server.wait_for_subscribers("Network_Devices", 2));
    const std::string start = getEdgeDateTime(clock.now());
    clock.advance(60s);
    // The ID is a number, so both tasks refuse the report whole and must still be there for the
    // next one.
    server.command({"PUBLISH", "Network_Devices", R"({"10.0.0.9":{"ID":5}})"});
    // The first device's CPU is "x". That stops its metrics, but the facts do not use the CPU, so
    // the async task reports both devices and the sync task just one: three messages in all.
    server.command({"PUBLISH", "Network_Devices",
                    R"({"10.0.0.8":{"ID":"bad","Uptime":"1","CPU":"x","MEM":"1"},)"
                    R"("10.0.0.9":{"ID":"de:ad:be:ef:00:01","Hostname":"sw-1","OS":"RouterOS","Uptime":"7",)"
                    R"("CPU":"1","MEM":"2","rcv_eth0":"300","trans_eth0":"100","ports":"de:ad:be:ef:00:01-22"}})"});
    // Sync: only the good device of the good report; async: both devices.
    ASSERT_TRUE(TestSupport::wait_for([&] {
      std::lock_guard lock(mutex);
      return sent.size() >= 3;
    }, 20s));
    // Held while the results are read, as the tasks are still running. The lock is declared after
    // the threads and so released before they are joined; a task waiting for it in a callback
    // could otherwise never end.
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> sync_msgs, async_msgs;
    for (const auto& [channel, msg] : sent) {
      (channel == "Security_Sync_JSON" ? sync_msgs : async_msgs).push_back(nlohmann::json::parse(msg));
    }
    ASSERT_EQ(sync_msgs.size(), 1u);
    ASSERT_EQ(async_msgs.size(), 2u);
    const auto& s = sync_msgs[0];
    EXPECT_EQ(s["deviceId"], "de:ad:be:ef:00:01");
    EXPECT_TRUE(s["data"]["apikey"].is_null());
    EXPECT_TRUE(s["data"]["feedid"].is_null());
    EXPECT_EQ(s["data"]["channel_definition_id"], "Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=");
    EXPECT_EQ(s["data"]["feed"].size(), 4u);
    // Metric records: the time of the report, not of the task's start.
    EXPECT_EQ(s["data"]["feed"][0]["edge_datetime"], getEdgeDateTime(clock.now()));
    // Picks the good device by its id, so the test does not depend on the order in which the
    // devices of a report are sent.
    const auto& a = async_msgs[0]["deviceId"] == "bad" ? async_msgs[1] : async_msgs[0];
    EXPECT_EQ(a["data"]["channel_definition_id"], "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=");
    EXPECT_EQ(a["data"]["feed"].size(), 10u);
    // Fact 0 (the connection) bears the task's start, while fact 4 (the active ports) bears the
    // time after the 60-second step.
    EXPECT_EQ(a["data"]["feed"][0]["edge_datetime"], start);
    EXPECT_EQ(a["data"]["feed"][4]["text_value"], "22");
    EXPECT_EQ(a["data"]["feed"][4]["edge_datetime"], getEdgeDateTime(clock.now()));
    // One line for the report each task refused, one for the device the
    // sync task could not read.
    std::size_t reports = 0, devices = 0;
    // The lines are counted by their text, not by position, since the two threads may write them
    // in either order.
    for (const auto& e : errors) {
      reports += e.find("Skipped a report") != std::string::npos;
      devices += e.find("Skipped device 10.0.0.8") != std::string::npos;
    }
    EXPECT_EQ(reports, 2u);
    EXPECT_EQ(devices, 1u);
  }
}

}  // namespace
}  // namespace Dispatra
