// The security alerts: their exact bytes for every builder with the network
// switch off and on and a device id given or not; then, on a real server in
// both crypto modes, where they go and what they do to QVX.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "LauncherSeeds.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "SecurityAlerts.h"
#include "support/BusListener.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

const std::string kAlertMac = "aa:bb:cc:00:00:01";      // device_mac: the identifier
const std::string kLibrary = "aa:bb:cc:00:00:02";  // the library's device id
// 2026-12-14T09:05:07.042Z
const Support::Clock::time_point kAt{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + 9h + 5min +
                                     7s + 42ms};
const std::string kDefid = "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=";

std::string monitoring_record(const std::string& device) {
  return R"({"device_id":")" + device +
         R"(","edge_datetime":"2026-12-14T09:05:07.042Z","use_case_id":"security","sensor_id":"CPULoad",)"
         R"("sensor_name":"host (ip) CPU is down","current_value":12,"upper_value":50,"lower_value":50,)"
         R"("message_type":"QVXAlert","number_value":0,"text_value":"91.50 % (CPU usage) is above 90",)"
         R"("group_id":2,"group_name":"Monitoring","rank":1,"type":"cpul","severity":"Critical","text_json":""})";
}

std::string plain_envelope(const std::string& records) {
  return R"({"apikey":"","feedid":"","identifier":{"device_id":")" + kAlertMac +
         R"("},"channel_definition_id":")" + kDefid + R"(","feed":[)" + records + "]}";
}

std::string network_envelope(const std::string& device, const std::string& records) {
  return R"({"deviceId":")" + device + R"(","data":{"apikey":"","feedid":"","identifier":{"device_id":")" +
         device + R"("},"channel_definition_id":")" + kDefid + R"(","feed":[)" + records + "]}}";
}

asyncMsg event_record() {
  asyncMsg r;
  r.device_id = "event-device";
  r.edge_datetime = "2026-12-14T09:00:00.000Z";
  r.use_case_id = "security";
  r.message_type = "QVXAlert";
  r.text_value = "port scan <from> 10.0.0.9 & more";
  r.group_id = 1;
  r.group_name = "Security";
  r.rank = 1;
  r.type = "scan";
  r.severity = "High";
  return r;
}
// event_record() as written: < > & escaped.
const std::string kEventRecord =
    R"({"device_id":"event-device","edge_datetime":"2026-12-14T09:00:00.000Z","use_case_id":"security",)"
    R"("sensor_id":"","sensor_name":"","current_value":0,"upper_value":0,"lower_value":0,)"
    R"("message_type":"QVXAlert","number_value":0,"text_value":"port scan \u003cfrom\u003e 10.0.0.9 \u0026 more",)"
    R"("group_id":1,"group_name":"Security","rank":1,"type":"scan","severity":"High","text_json":""})";

// An alert set-up on a real server; `pass_through` picks the crypto mode.
class AlertsOnServer {
 public:
  explicit AlertsOnServer(bool pass_through)
      : client_(server_.address(), output_options("")),
        output_(client_, [this](const std::string& e) { stops_.push_back(e); }, &clock_, &clock_),
        clock_(kAt),
        alerts_(AlertContext{kAlertMac, kLibrary, [this] { return network_; }, &clock_, &output_}) {
    SafeRedis::set_process_values(pass_through ? "QUORVEX_580" : "None", kLibrary, "alerts-test-key");
  }

  Support::Result<std::string> monitoring(const std::vector<std::string>& ids = {}, double lastup = 12) {
    return alerts_.alertAbnormalPayload_Monitoring("host (ip) CPU is down", "91.50 % (CPU usage) is above 90",
                                                   "cpul", "Critical", "CPULoad", lastup, 50, 50, 0, ids);
  }
  std::string qvx() {
    auto v = SafeRedis::Get(client_, kTriggerKey, SafeRedis::Custom_decrypt);
    return v ? v.value() : "<missing>";
  }

  TestSupport::RedisServer server_;
  SafeRedis::RedisClient client_;
  std::vector<std::string> stops_;
  OutputClient output_;
  TestSupport::ManualClock clock_;
  bool network_ = false;
  SecurityAlerts alerts_;
};

TEST(SecurityAlertsTest, ScoreAlertsHaveTheirFixedFieldsAndOnlyTheSecurityScoreIsIndented) {
  TestSupport::ManualClock clock(kAt);
  bool network = true;  // plays no part in the score alerts
  SecurityAlerts alerts(AlertContext{kAlertMac, kLibrary, [&] { return network; }, &clock, nullptr});

  auto score = alerts.alertAbnormalPayload(85);
  ASSERT_TRUE(score) << score.error().text;
  const std::string r = "        ";
  EXPECT_EQ(score.value(),
            "{\n    \"apikey\": \"\",\n    \"feedid\": \"\",\n    \"identifier\": {\n        \"device_id\": \"" +
                kAlertMac + "\"\n    },\n    \"channel_definition_id\": \"" + kDefid +
                "\",\n    \"feed\": [\n        {\n" + r + "    \"device_id\": \"" + kAlertMac + "\",\n" + r +
                "    \"edge_datetime\": \"2026-12-14T09:05:07.042Z\",\n" + r +
                "    \"use_case_id\": \"security\",\n" + r + "    \"sensor_id\": \"\",\n" + r +
                "    \"sensor_name\": \"\",\n" + r + "    \"current_value\": 0,\n" + r +
                "    \"upper_value\": 0,\n" + r + "    \"lower_value\": 0,\n" + r +
                "    \"message_type\": \"QVXAlert\",\n" + r + "    \"number_value\": 0,\n" + r +
                "    \"text_value\": \"Device is behaving abnormally! Security score: 85.00\",\n" + r +
                "    \"group_id\": 1,\n" + r + "    \"group_name\": \"Security\",\n" + r + "    \"rank\": 1,\n" +
                r + "    \"type\": \"\",\n" + r + "    \"severity\": \"Low\",\n" + r + "    \"text_json\": \"\"\n" +
                r + "}\n    ]\n}");

  auto group = alerts.alertAbnormalPayload_Alg2("3", 42.1);
  ASSERT_TRUE(group) << group.error().text;
  EXPECT_EQ(group.value(),
            plain_envelope(R"({"device_id":")" + kAlertMac +
                           R"(","edge_datetime":"2026-12-14T09:05:07.042Z","use_case_id":"security",)"
                           R"("sensor_id":"","sensor_name":"","current_value":0,"upper_value":0,"lower_value":0,)"
                           R"("message_type":"QVXAlert","number_value":0,)"
                           R"("text_value":"Group 3 is behaving abnormally! Security score: 42.10",)"
                           R"("group_id":1,"group_name":"Security","rank":1,"type":"","severity":"Low","text_json":""})"));

  EXPECT_FALSE(alerts.alertAbnormalPayload(std::nan("")));
  EXPECT_FALSE(alerts.alertAbnormalPayload_Alg2("3", std::numeric_limits<double>::infinity()));
}

TEST(SecurityAlertsTest, PublishedAlertsFollowTheNetworkSwitchAndTheGivenDeviceId) {
  AlertsOnServer s(true);
  TestSupport::BusListener listener(s.client_, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  struct Case {
    bool network;
    std::vector<std::string> ids;
    std::string monitoring;
    std::string event;
  };
  const std::vector<Case> cases = {
      // Off: a given id is ignored; the record carries the library's id, the
      // identifier device_mac.
      {false, {}, plain_envelope(monitoring_record(kLibrary)), plain_envelope(kEventRecord)},
      {false, {"remote-1"}, plain_envelope(monitoring_record(kLibrary)), plain_envelope(kEventRecord)},
      // On: the first given id everywhere, else the library's id.
      {true, {}, network_envelope(kLibrary, monitoring_record(kLibrary)), network_envelope(kLibrary, kEventRecord)},
      {true, {"remote-1", "remote-2"}, network_envelope("remote-1", monitoring_record("remote-1")),
       network_envelope("remote-1", kEventRecord)},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network ? "network" : "plain") + " with " + std::to_string(c.ids.size()) + " ids");
    s.network_ = c.network;
    auto m = s.monitoring(c.ids);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(m.value(), c.monitoring);
    auto e = s.alerts_.alertAbnormalPayload_Network_Normara({event_record()}, c.ids);
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e.value(), c.event);
    for (const std::string& sent : {c.monitoring, c.event}) {
      ASSERT_GE(listener.wait_for([&](const std::string& got) { return got == sent; }, seen, 20s), 0);
      ++seen;
    }
  }
  EXPECT_TRUE(s.stops_.empty());
}

class AlertsCryptoTest : public ::testing::TestWithParam<bool> {};

TEST_P(AlertsCryptoTest, MonitoringAlertsSetQvxThroughTheWrapperAndEventAlertsLeaveIt) {
  AlertsOnServer s(GetParam());
  TestSupport::BusListener listener(s.client_, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  launcher_seeds::seed(s.client_);

  ASSERT_TRUE(s.alerts_.alertAbnormalPayload_Network_Normara({event_record()}));
  ASSERT_GE(listener.wait_for([](const std::string&) { return true; }, 0, 20s), 0);
  EXPECT_EQ(s.qvx(), "");

  auto sent = s.monitoring();
  ASSERT_TRUE(sent);
  // The channel and the text go in plain whatever the mode.
  ASSERT_GE(listener.wait_for([&](const std::string& m) { return m == sent.value(); }, 1, 20s), 0);
  EXPECT_EQ(s.qvx(), "yes");
  // On an enciphered bus the key is not readable in plain.
  EXPECT_EQ(s.server_.command({"GET", kTriggerKey}), GetParam() ? "yes" : "(nil)");
  EXPECT_TRUE(s.stops_.empty());
}

TEST_P(AlertsCryptoTest, AnAlertWithANonFiniteValueIsNotSentAndLeavesQvx) {
  AlertsOnServer s(GetParam());
  TestSupport::BusListener listener(s.client_, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  EXPECT_FALSE(s.monitoring({}, std::nan("")));
  EXPECT_FALSE(s.monitoring({}, -std::numeric_limits<double>::infinity()));
  asyncMsg bad = event_record();
  bad.current_value = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(s.alerts_.alertAbnormalPayload_Network_Normara({event_record(), bad}));
  // A good alert after them is the first message the channel sees.
  auto good = s.monitoring();
  ASSERT_TRUE(good);
  ASSERT_EQ(listener.wait_for([](const std::string&) { return true; }, 0, 20s), 0);
  EXPECT_EQ(listener.messages().front(), good.value());
  EXPECT_TRUE(s.stops_.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, AlertsCryptoTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "PassThrough" : "Enciphered"; });

TEST(SecurityAlertsTest, APublishSurvivesAServerRestartAndEndsTheProcessOnlyWhenTheRetryFailsToo) {
  AlertsOnServer s(true);
  ASSERT_TRUE(s.monitoring());  // the connection is open
  s.server_.restart();
  TestSupport::BusListener listener(s.client_, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  auto again = s.monitoring();
  ASSERT_TRUE(again);
  ASSERT_GE(listener.wait_for([&](const std::string& m) { return m == again.value(); }, 0, 20s), 0);
  EXPECT_TRUE(s.stops_.empty());
  EXPECT_EQ(s.qvx(), "yes");

  s.server_.command({"DEL", kTriggerKey});
  s.server_.stop();
  EXPECT_FALSE(s.monitoring());
  ASSERT_EQ(s.stops_.size(), 1u);
  EXPECT_NE(s.stops_[0].find("QVXAlert_JSON"), std::string::npos) << s.stops_[0];
  s.server_.start();
  EXPECT_EQ(s.qvx(), "<missing>");  // QVX is not set for an alert not sent
}

// A server that starts refusing writes in the middle of the run (here: it
// wants a replica it lacks) takes the alerts but not the trigger: the
// refusal is warned about once for its cause, the alerts go on, and the
// trigger is raised again once writes are taken.
TEST(SecurityAlertsTest, ARefusedTriggerIsWarnedOnceAndTheAlertsGoOn) {
  AlertsOnServer s(true);
  ASSERT_TRUE(s.monitoring());
  ASSERT_EQ(s.server_.command({"DEL", kTriggerKey}), "1");
  ASSERT_EQ(s.server_.command({"CONFIG", "SET", "min-replicas-to-write", "1"}), "OK");
  TestSupport::BusListener listener(s.client_, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  testing::internal::CaptureStdout();
  auto first = s.monitoring();
  auto second = s.monitoring();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_GE(listener.wait_for([&](const std::string&) { return true; }, 1, 20s), 0);
  const std::string warning = "The storage trigger QVX was not raised (";
  const std::size_t at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("NOREPLICAS", at), std::string::npos) << log;
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
  EXPECT_TRUE(s.stops_.empty());
  EXPECT_EQ(s.qvx(), "<missing>");

  ASSERT_EQ(s.server_.command({"CONFIG", "SET", "min-replicas-to-write", "0"}), "OK");
  ASSERT_TRUE(s.monitoring());
  EXPECT_EQ(s.qvx(), "yes");
}

// A sleeper that lets the manual time pass and calls `at_pause` with the
// number of each pause first.
class HookedSleeper final : public Support::Sleeper {
 public:
  HookedSleeper(TestSupport::ManualClock& clock, std::function<void(int)> at_pause)
      : clock_(clock), at_pause_(std::move(at_pause)) {}
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    at_pause_(++pauses_);
    return clock_.sleep_for(d, stop);
  }
  int pauses() const { return pauses_; }

 private:
  TestSupport::ManualClock& clock_;
  std::function<void(int)> at_pause_;
  int pauses_ = 0;
};

// The server away for the trigger when the alert is raised: a replica that
// has lost its master takes publishes but no key ("MASTERDOWN", not ready)
// until it is made a master again, at the third pause of the tries. The
// alert goes out at once, and the trigger is raised all the same, so that
// the stored window is sent.
TEST(SecurityAlertsTest, AnAlertRaisedWhileTheServerTakesNoKeysRaisesTheTriggerOnceItDoes) {
  SafeRedis::set_process_values("QUORVEX_580", kLibrary, "alerts-test-key");
  TestSupport::RedisServer server;
  SafeRedis::RedisClient client(server.address(), output_options(""));
  TestSupport::ManualClock clock(kAt);
  HookedSleeper sleeper(clock, [&](int pause) {
    if (pause == 3) server.command({"REPLICAOF", "NO", "ONE"});
  });
  std::vector<std::string> stops;
  OutputClient output(client, [&](const std::string& e) { stops.push_back(e); }, &clock, &sleeper);
  SecurityAlerts alerts(AlertContext{kAlertMac, kLibrary, [] { return false; }, &clock, &output});
  TestSupport::BusListener listener(client, kAlertChannel, TestSupport::BusListener::Coding::Plain);
  ASSERT_EQ(server.command({"CONFIG", "SET", "replica-read-only", "no"}), "OK");
  ASSERT_EQ(server.command({"CONFIG", "SET", "replica-serve-stale-data", "no"}), "OK");
  ASSERT_EQ(server.command({"REPLICAOF", "127.0.0.1", "1"}), "OK");
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return server.command({"SET", kTriggerKey, "probe"}).find("MASTERDOWN") != std::string::npos; }, 20s));

  auto sent = alerts.alertAbnormalPayload_Monitoring("host (ip) CPU is down", "91.50 % (CPU usage) is above 90",
                                                     "cpul", "Critical", "CPULoad", 12, 50, 50, 0, {});
  ASSERT_TRUE(sent);
  EXPECT_GE(listener.wait_for([&](const std::string& m) { return m == sent.value(); }, 0, 20s), 0);
  EXPECT_EQ(sleeper.pauses(), 3);
  EXPECT_EQ(server.command({"GET", kTriggerKey}), "yes");
  EXPECT_TRUE(stops.empty());
}

}  // namespace
}  // namespace Dispatra
