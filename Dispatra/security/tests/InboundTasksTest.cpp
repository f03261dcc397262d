// The inbound subscriptions on a real server, in both crypto modes: the
// health store from Analytics, the detector's events buffered or published,
// the sensors' readings buffered, messages they cannot read skipped with
// their line (a flood of them a few lines a minute and their count), and a
// subscription cut by the server taken up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "InboundTasks.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

const std::string kInboundDevice = "aa:bb:cc:00:00:01";

struct InboundRig {
  explicit InboundRig(bool pass_through) : client(server.address()), alert_log(dir.path().string() + "/", clock) {
    SafeRedis::set_process_values(pass_through ? "QUORVEX_580" : "None", kInboundDevice, "inbound-test-key");
    ctx.client = client;
    ctx.health = &health;
    ctx.buffers = &buffers;
    ctx.source = EventSource{kInboundDevice, "edge-7", "10.1.2.3"};
    ctx.network = [this] { return network; };
    ctx.publish_event = [this](const std::vector<asyncMsg>& records, const std::vector<std::string>& ids) {
      std::lock_guard lock(mutex);
      published.push_back({records, ids});
    };
    ctx.alert_log = &alert_log;
    ctx.clock = &clock;
    ctx.sleeper = &clock;
    ctx.error_log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      errors.push_back(line);
    };
  }
  // The payload as the outside detector sends it: plain channel name,
  // payload enciphered unless pass-through.
  void publish_normara(const std::string& text) {
    const std::string payload =
        SafeRedis::pass_through() ? text : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), text);
    ASSERT_TRUE(client.publish("Normara", payload));
  }
  std::vector<std::string> error_lines() {
    std::lock_guard lock(mutex);
    return errors;
  }
  std::string dated_log() { return dir.read(AlertLog::dated_file(kAlertLogName, clock.now())); }
  std::vector<std::string> dated_lines() {
    std::istringstream in(dated_log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ', 11) + 1));
    return out;
  }
  std::vector<asyncMsg> drained() {
    std::vector<asyncMsg> out;
    buffers.drain(out);
    return out;
  }

  TestSupport::RedisServer server;
  TestSupport::TempDir dir;
  SafeRedis::RedisClient client;
  TestSupport::ManualClock clock;
  AlertLog alert_log;
  HealthStore health;
  EventBuffers buffers;
  bool network = false;
  std::mutex mutex;
  std::vector<std::pair<std::vector<asyncMsg>, std::vector<std::string>>> published;
  std::vector<std::string> errors;
  InboundContext ctx;
};

TEST(InboundTasksTest, AnalyticsMergesIntoTheStoreAndAnyMessageSetsTheFlag) {
  for (bool pass_through : {true, false}) {
    SCOPED_TRACE(pass_through);
    InboundRig rig(pass_through);
    std::jthread task([&](std::stop_token stop) { analytics_subscription(rig.ctx, stop); });
    const std::string channel = pass_through ? "Analytics" : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "Analytics");
    ASSERT_TRUE(rig.server.wait_for_subscribers(channel));
    SafeRedis::Publish(rig.client, "Analytics", "not json", SafeRedis::Custom_encrypt);
    ASSERT_TRUE(TestSupport::wait_for([&] { return rig.error_lines().size() >= 2; }, 20s));
    EXPECT_TRUE(rig.health.analytics_update.load());
    EXPECT_TRUE(rig.health.snapshot().empty());
    EXPECT_EQ(rig.error_lines()[0], "not json");
    EXPECT_EQ(rig.error_lines()[1].rfind("Failed to parse Analyra redis data. Err: ", 0), 0u);

    SafeRedis::Publish(rig.client, "Analytics", R"([{"GroupId":1,"HealthScore":0.9},{"GroupId":2,"HealthScore":0.4}])",
                       SafeRedis::Custom_encrypt);
    SafeRedis::Publish(rig.client, "Analytics", R"([{"GroupId":1,"HealthScore":0.7}])", SafeRedis::Custom_encrypt);
    ASSERT_TRUE(TestSupport::wait_for([&] { return rig.health.lookup(1) == 0.7; }, 20s));
    EXPECT_EQ(rig.health.lookup(2), 0.4);
  }
}

TEST(InboundTasksTest, EventsAreBufferedOrPublishedAndUnreadableOnesLeaveTheirLine) {
  for (bool pass_through : {true, false}) {
    for (bool network : {false, true}) {
      SCOPED_TRACE(std::to_string(pass_through) + "/" + std::to_string(network));
      InboundRig rig(pass_through);
      rig.network = network;
      std::jthread task([&](std::stop_token stop) { test_subscribe(rig.ctx, stop); });
      ASSERT_TRUE(rig.server.wait_for_subscribers("Normara"));
      rig.publish_normara("{not json");
      rig.publish_normara(R"({"text_value":7,"type":"t","severity":"High"})");
      rig.publish_normara(R"({"text_value":"Possible port scanning from 10.0.0.9","type":"scan","severity":"High"})");
      rig.publish_normara(R"({"text_value":"A new connection","type":"conn","severity":"Low","device_mac":"de:ad:be:ef:00:02"})");
      auto count = [&] {
        if (!network) return rig.buffers.size();
        std::lock_guard lock(rig.mutex);
        return rig.published.size();
      };
      ASSERT_TRUE(TestSupport::wait_for([&] { return count() >= 2; }, 20s));
      std::vector<asyncMsg> records;
      if (network) {
        EXPECT_EQ(rig.buffers.size(), 0u);
        std::lock_guard lock(rig.mutex);
        for (const auto& [r, ids] : rig.published) {
          ASSERT_EQ(r.size(), 1u);
          EXPECT_EQ(ids, std::vector<std::string>{r[0].device_id});
          records.push_back(r[0]);
        }
      } else {
        EXPECT_TRUE(rig.published.empty());
        records = rig.drained();
      }
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].sensor_name, "edge-7 (10.1.2.3) Possible port scanning!");
      EXPECT_EQ(records[0].device_id, kInboundDevice);
      EXPECT_EQ(records[1].device_id, "de:ad:be:ef:00:02");
      const std::string log = rig.dated_log();
      std::istringstream lines(log);
      std::size_t n = 0;
      for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("Error parsing message on Normara Output: "), std::string::npos) << line;
        ++n;
      }
      EXPECT_EQ(n, 2u) << log;
    }
  }
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& lead) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(lead, 0) == 0; }));
}

// A flood of unreadable events on an enciphered bus during the run: the
// dated alert log takes ten of their lines a minute, then one line with
// the count of the rest once the minute has ended (or the task ends), and
// every alert line written meanwhile; the events the task can read go on
// being buffered.
TEST(InboundTasksTest, AFloodOfUnreadableEventsWritesAFewLinesAMinuteAndEveryAlertLine) {
  InboundRig rig(false);
  std::jthread task([&](std::stop_token stop) { test_subscribe(rig.ctx, stop); });
  ASSERT_TRUE(rig.server.wait_for_subscribers("Normara"));
  const std::string event = R"({"text_value":"A new connection","type":"conn","severity":"Low"})";
  const std::string error = "Error parsing message on Normara Output: ";
  const std::string alert = "[!] Group 1 Alert Detected! MQTT msg sent! HealthScore: 0.42";
  // Every event read is buffered, the last one included: all before it
  // have been handled.
  std::size_t events = 0;
  auto handled = [&] {
    ++events;
    rig.publish_normara(event);
    return TestSupport::wait_for([&] { return rig.buffers.size() == events; }, 30s);
  };
  for (int i = 0; i < 3000; ++i) {
    rig.publish_normara(i % 2 ? "{not json" : R"({"text_value":7})");
    if (i == 1500) {
      rig.alert_log.ilog(kAlertLogName, alert);
      rig.publish_normara(event);
      ++events;
    }
  }
  ASSERT_TRUE(handled());
  auto lines = rig.dated_lines();
  EXPECT_EQ(count_of(lines, error), std::size_t(kUnreadableLinesPerMinute));
  EXPECT_EQ(count_of(lines, alert), 1u);
  EXPECT_EQ(lines.size(), std::size_t(kUnreadableLinesPerMinute) + 1);
  EXPECT_LT(rig.dated_log().size(), 2000u);

  // The minute has ended: the next event says how many were left out.
  rig.clock.advance(61s);
  rig.publish_normara("{not json");
  ASSERT_TRUE(handled());
  lines = rig.dated_lines();
  ASSERT_EQ(lines.size(), std::size_t(kUnreadableLinesPerMinute) + 3);
  EXPECT_EQ(lines[lines.size() - 2],
            "Unreadable messages on Normara: " + std::to_string(3000 - kUnreadableLinesPerMinute) +
                " more lines left out (at most 10 a minute)");
  EXPECT_EQ(lines.back().rfind(error, 0), 0u) << lines.back();

  // What the task's last minute left out is said at its end.
  for (int i = 0; i < 25; ++i) rig.publish_normara("{not json");
  ASSERT_TRUE(handled());
  task.request_stop();
  task.join();
  lines = rig.dated_lines();
  EXPECT_EQ(count_of(lines, error), 2u * kUnreadableLinesPerMinute);
  EXPECT_EQ(lines.back(), "Unreadable messages on Normara: 16 more lines left out (at most 10 a minute)");
}

// The program's own log: the error lines of unreadable health results and
// readings (and the console lines of readings) are bounded in the same way.
TEST(InboundTasksTest, UnreadableHealthResultsAndReadingsGiveAFewErrorLinesAMinute) {
  struct Case {
    const char* channel;
    void (*handle)(const InboundContext&, const std::string&);
    std::size_t lines_each;  // error lines of one unreadable message
  };
  const Case cases[] = {{"Analytics", analytics_message, 2}, {"Sensors", sensors_message, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    InboundRig rig(true);
    std::ostringstream console;
    rig.ctx.console = &console;
    for (int i = 0; i < 5000; ++i) c.handle(rig.ctx, "not json");
    EXPECT_EQ(rig.error_lines().size(), c.lines_each * kUnreadableLinesPerMinute);
    EXPECT_LT(console.str().size(), 4000u);
    rig.clock.advance(60s);
    c.handle(rig.ctx, "not json");
    const auto errors = rig.error_lines();
    ASSERT_EQ(errors.size(), c.lines_each * (kUnreadableLinesPerMinute + 1) + 1);
    EXPECT_EQ(errors[c.lines_each * kUnreadableLinesPerMinute],
              "Unreadable messages on " + std::string(c.channel) + ": " +
                  std::to_string(5000 - kUnreadableLinesPerMinute) + " more lines left out (at most 10 a minute)");
  }
}

TEST(InboundTasksTest, ReadingsAreBufferedAndUnreadableOnesSkipped) {
  InboundRig rig(false);
  std::jthread task([&](std::stop_token stop) { sensors_subscribe(rig.ctx, stop); });
  ASSERT_TRUE(rig.server.wait_for_subscribers("Sensors"));
  const std::string good =
      R"({"sensor_id":"s1","sensor_name":"Door","current_value":1,"upper_value":3,"lower_value":0,)"
      R"("number_value":2,"text_value":"open","type":"door","severity":"Info"})";
  ASSERT_TRUE(rig.client.publish("Sensors", "[]"));
  ASSERT_TRUE(rig.client.publish("Sensors", R"({"sensor_id":"s1"})"));
  ASSERT_TRUE(rig.client.publish("Sensors", good));
  ASSERT_TRUE(TestSupport::wait_for([&] { return rig.buffers.size() == 1; }, 20s));
  const auto records = rig.drained();
  EXPECT_EQ(records[0].sensor_name, "Door");
  EXPECT_EQ(records[0].group_id, 2);
  EXPECT_EQ(rig.error_lines().size(), 2u);
}

TEST(InboundTasksTest, ASubscriptionTheServerCutsIsTakenUpAgainAfterOnePause) {
  InboundRig rig(true);
  std::jthread task([&](std::stop_token stop) { sensors_subscribe(rig.ctx, stop); });
  ASSERT_TRUE(rig.server.wait_for_subscribers("Sensors"));
  rig.server.command({"CLIENT", "KILL", "TYPE", "pubsub"});
  ASSERT_TRUE(rig.server.wait_for_subscribers("Sensors"));
  const std::string good =
      R"({"sensor_id":"s1","sensor_name":"Door","current_value":1,"upper_value":3,"lower_value":0,)"
      R"("number_value":2,"text_value":"open","type":"door","severity":"Info"})";
  ASSERT_TRUE(TestSupport::wait_for([&] {
    (void)rig.client.publish("Sensors", good);
    return rig.buffers.size() >= 1;
  }, 20s));
  // One line and one pause for the outage: no tight loop.
  const auto errors = rig.error_lines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Receiving on Sensors failed"), std::string::npos) << errors[0];
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s}));

  // A server that stays away: one line, then a pause before every try.
  rig.server.kill();
  ASSERT_TRUE(TestSupport::wait_for([&] { return rig.clock.sleeps().size() >= 4; }, 30s));
  EXPECT_EQ(rig.error_lines().size(), 2u);
  task.request_stop();
}

}  // namespace
}  // namespace Dispatra
