// The security async feed over fake probes, an injected health store and a
// manual clock: what each cycle sends, in order, and when it sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "AsyncFeed.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

// The MACAddress record carries this same value as its text, so the tests compare both the
// envelope's device_id and that record with it.
const std::string kDevice = "aa:bb:cc:00:00:01";

// One feed with everything it touches held as plain members. A test changes ports, ip, network or
// the health store between cycles, and the lambdas, which capture this, hand the new value to the
// next call of asyncPayload. The feed also holds pointers into the rig, so a rig must stay at the
// address where it was built.
struct FeedRig {
  FeedRig() {
    AsyncFeedContext c;
    c.probes.activePorts = [this] { return ports; };
    // The blank at the end here, and the one at the start of the hardware text, must reach the
    // record untouched; a feed that trimmed its probes would fail the first test.
    c.probes.connectionType = [] { return std::string("Wired "); };
    c.probes.hardwareInfo = [] { return std::string(" Board 4"); };
    c.probes.privateIP = [this] { return ip; };
    // The answer names the address that was asked for, so the gateway record shows that the feed
    // looked up gatewayIP_sync_msg and not the device's own ip.
    c.probes.GatewayMac = [](const std::string& address) { return "gw-of-" + address; };
    c.health = &health;
    c.buffers = &buffers;
    c.device_id = kDevice;
    c.host_name = "edge-7";
    c.Net_Interfaces = "lo,eth0";
    c.gatewayIP_sync_msg = "10.0.0.1";
    c.network = [this] { return network; };
    c.readVersion = [] { return std::string("1.4.2"); };
    c.check_trigger_security = [this] { ++triggers; };
    c.publishData = [this](const std::string& msg, const std::string& channel) {
      published.push_back(msg);
      channels.push_back(channel);
    };
    // The feed has no reason to stop in these tests, so a call fails the running test with the
    // text it was given.
    c.stop = [](const std::string& e) { FAIL() << e; };
    c.clock = &clock;
    // The clock is the sleeper too: a pause of the feed moves the manual time on and is noted in
    // sleeps(), and the test does not really wait.
    c.sleeper = &clock;
    c.timers = FeedTimers::at(clock.steady_now());
    feed = std::make_unique<SecurityAsyncFeed>(std::move(c));
  }

  // message_type of each record of the last published message, with the
  // group of a HealthScore as "HealthScore(g)".
  std::vector<std::string> kinds(const std::optional<std::string>& msg) {
    std::vector<std::string> out;
    // A quiet cycle gives no message, which reads here as an empty list, so callers can compare or
    // append without checking first.
    if (!msg) return out;
    const auto j = nlohmann::json::parse(*msg);
    // Network mode wraps the envelope in "data"; the plain one has "feed" at the top. Both are
    // read here.
    const auto& data = j.contains("data") ? j["data"] : j;
    for (const auto& r : data["feed"]) {
      std::string k = r["message_type"].get<std::string>();
      if (k == "HealthScore") k += "(" + std::to_string(r["group_id"].get<int>()) + ")";
      out.push_back(k);
    }
    return out;
  }
  // Only for a message that exists and has the plain envelope: the optional is not checked, and
  // "data" is not looked into as kinds does.
  nlohmann::json feed_of(const std::optional<std::string>& msg) { return nlohmann::json::parse(*msg)["feed"]; }

  TestSupport::ManualClock clock;
  HealthStore health;
  EventBuffers buffers;
  std::string ports = "22,8080";
  std::string ip = "10.0.0.5";
  bool network = false;
  int triggers = 0;
  std::vector<std::string> published, channels;
  // Declared last so that it is destroyed first, while the clock, store and buffers it points to
  // are still alive.
  std::unique_ptr<SecurityAsyncFeed> feed;
};

TEST(AsyncFeedTest, FirstCycleSendsTheStaticBlockScoresAddressesAndEventsInOrder) {
  FeedRig rig;
  asyncMsg event;
  event.text_value = "event";
  event.message_type = "QVXAlert";
  rig.buffers.append_sensors(event);
  auto msg = rig.feed->asyncPayload();
  EXPECT_EQ(rig.kinds(msg), (std::vector<std::string>{"connection", "hardware", "MACAddress", "Ethernet",
                                                       "activePorts", "agentVersion", "HealthScore(1)",
                                                       "HealthScore(2)", "IPAddress", "privateIP", "gateway",
                                                       "activePorts", "Ethernet", "QVXAlert"}));
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_EQ(rig.channels[0], "Security_Async_JSON");
  EXPECT_EQ(rig.triggers, 1);
  // The one pause of the first cycle belongs to the static block; later steps of the same cycle
  // already see a clock 10 s on.
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{10s}));
  const auto j = nlohmann::json::parse(*msg);
  EXPECT_EQ(j["apikey"], "");
  EXPECT_EQ(j["feedid"], "");
  EXPECT_EQ(j["identifier"]["device_id"], kDevice);
  EXPECT_EQ(j["channel_definition_id"], "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=");
  const auto feed = j["feed"];
  EXPECT_EQ(feed[0]["text_value"], "Wired ");
  EXPECT_EQ(feed[1]["text_value"], " Board 4");
  EXPECT_EQ(feed[2]["text_value"], kDevice);
  EXPECT_EQ(feed[3]["text_value"], "lo,eth0");
  EXPECT_EQ(feed[4]["text_value"], "22,8080");
  EXPECT_EQ(feed[5]["text_value"], "1.4.2");
  // The store is empty here, and a group without a score is sent as 100.
  EXPECT_EQ(feed[6]["number_value"], 100);
  EXPECT_EQ(feed[6]["text_value"], "");
  EXPECT_EQ(feed[6]["group_name"], "Security");
  EXPECT_EQ(feed[7]["number_value"], 100);
  EXPECT_EQ(feed[7]["group_name"], "Monitoring");
  EXPECT_EQ(feed[8]["text_value"], "10.0.0.5");
  EXPECT_EQ(feed[10]["text_value"], "gw-of-10.0.0.1");
  EXPECT_EQ(feed[0]["use_case_id"], "security");
  EXPECT_EQ(feed[0]["device_id"], kDevice);

  // The second cycle: DeviceName joins the address block once; then quiet.
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"IPAddress", "privateIP", "DeviceName"}));
  EXPECT_FALSE(rig.feed->asyncPayload());
  EXPECT_EQ(rig.published.size(), 2u);
  // The trigger check runs in each cycle, the quiet third one included, while only two messages
  // were published.
  EXPECT_EQ(rig.triggers, 3);

  // Network mode: the envelope under the device id.
  rig.network = true;
  // Fewer ports than before is a change like any other: it sends one activePorts record at once,
  // without the Ethernet record that came with it in the first cycle.
  rig.ports = "22";
  auto net = rig.feed->asyncPayload();
  ASSERT_TRUE(net);
  const auto n = nlohmann::json::parse(*net);
  EXPECT_EQ(n["deviceId"], kDevice);
  EXPECT_EQ(n["data"]["identifier"]["device_id"], kDevice);
  EXPECT_EQ(rig.kinds(net), (std::vector<std::string>{"activePorts"}));
}

// Every field of the device-fact and score records as the feed writes
// them, for a fact, the two scores and an address.
TEST(AsyncFeedTest, RecordsAreWrittenFieldByField) {
  FeedRig rig;
  rig.health.merge({{1, 0.876}, {2, 0.5}});
  auto msg = rig.feed->asyncPayload();
  ASSERT_TRUE(msg);
  // Built after the static block's pause, at the cycle's clock.
  const std::string at = getEdgeDateTime(rig.clock.now());
  // Builds the expected record as text. A parsed nlohmann::json object sorts its keys and so
  // forgets their written order; comparing raw text checks the order, the quoting and that
  // number_value has no decimal point.
  auto record = [&](const std::string& type, const std::string& text, int number, int group) {
    return R"({"device_id":")" + kDevice + R"(","edge_datetime":")" + at +
           R"(","use_case_id":"security","sensor_id":"","sensor_name":"","current_value":0,"upper_value":0,)"
           R"("lower_value":0,"message_type":")" + type + R"(","number_value":)" + std::to_string(number) +
           R"(,"text_value":")" + text + R"(","group_id":)" + std::to_string(group) + R"(,"group_name":")" +
           (group == 2 ? "Monitoring" : "Security") + R"(","rank":1,"type":"","severity":"","text_json":""})";
  };
  // rfind with position 0 can only match at the start, so this is a prefix test. The list is left
  // open after the third record because the rest is checked separately below.
  EXPECT_EQ(msg->rfind(R"({"apikey":"","feedid":"","identifier":{"device_id":")" + kDevice +
                           R"("},"channel_definition_id":"Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=","feed":[)" +
                           record("connection", "Wired ", 0, 1) + "," + record("hardware", " Board 4", 0, 1) + "," +
                           record("MACAddress", kDevice, 0, 1) + ",",
                       0),
            0u)
      << *msg;
  // One unbroken search text, so the five records must also stand next to each other in this
  // order. 0.876 comes out as 87 and 0.5 as 50.
  EXPECT_NE(msg->find(record("HealthScore", "", 87, 1) + "," + record("HealthScore", "", 50, 2) + "," +
                      record("IPAddress", "10.0.0.5", 0, 1) + "," + record("privateIP", "10.0.0.5", 0, 1) + "," +
                      record("gateway", "gw-of-10.0.0.1", 0, 1) + ","),
            std::string::npos)
      << *msg;
}

TEST(AsyncFeedTest, ScoresAreTruncatedAndOnlyTheSecurityScoreIsCapped) {
  struct Case {
    // An empty optional leaves the group out of the store altogether, which is not the same as a
    // score of 0.
    std::optional<double> h1, h2;
    double s1, s2;
  };
  // 0.876 gives 87.6 and is cut to 87, and 0.999 gives 99, not 100. 1.2 becomes 100 for group 1
  // but stays 120 for group 2.
  for (const Case& c : {Case{0.876, 0.876, 87, 87}, Case{1.2, 1.2, 100, 120}, Case{std::nullopt, 0.5, 100, 50},
                        Case{0.999, std::nullopt, 99, 100}}) {
    // A new rig for each case makes this a first cycle again, where the six static records come
    // first and the scores stand at 6 and 7.
    FeedRig rig;
    if (c.h1) rig.health.merge({{1, *c.h1}});
    if (c.h2) rig.health.merge({{2, *c.h2}});
    auto feed = rig.feed_of(rig.feed->asyncPayload());
    EXPECT_EQ(feed[6]["number_value"], c.s1);
    EXPECT_EQ(feed[7]["number_value"], c.s2);
  }
}

TEST(AsyncFeedTest, UnchangedScoresRepeatAfterHalfAnHourAndAChangeGoesAtOnce) {
  FeedRig rig;
  ASSERT_TRUE(rig.feed->asyncPayload());
  ASSERT_TRUE(rig.feed->asyncPayload());  // DeviceName
  // Up to 1800 s after the first scores (taken 10 s into the first cycle):
  // nothing, though the address block falls due on the way.
  std::vector<std::string> seen;
  // Seventeen steps of 100 s end 1700 s after the scores. The address block may come just once in
  // that time, which is why the records are collected and compared as one list.
  for (int i = 0; i < 17; ++i) {
    rig.clock.advance(100s);
    for (const auto& k : rig.kinds(rig.feed->asyncPayload())) seen.push_back(k);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"IPAddress", "privateIP", "DeviceName"}));
  rig.clock.advance(100s);  // exactly 1800 s after the scores: not yet
  EXPECT_FALSE(rig.feed->asyncPayload());
  // 1801 s: a schedule fires only when more than its period has passed.
  rig.clock.advance(1s);
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"HealthScore(1)", "HealthScore(2)"}));
  rig.clock.advance(1s);
  EXPECT_FALSE(rig.feed->asyncPayload());
  // Group 2 goes from the default 100 to 50. Group 1 is unchanged and was sent a second ago, so it
  // must not come along.
  rig.health.merge({{2, 0.5}});
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"HealthScore(2)"}));
}

// Schedules run on the steady clock and edge_datetime comes from the wall clock. jump_wall moves
// only the second, so the two uses can be told apart.
TEST(AsyncFeedTest, AJumpOfTheWallClockNeitherFiresNorSilencesTheSchedules) {
  FeedRig rig;
  (void)rig.feed->asyncPayload();
  (void)rig.feed->asyncPayload();
  ASSERT_FALSE(rig.feed->asyncPayload());
  // Two hours ahead: nothing is due by the steady clock.
  rig.clock.jump_wall(2h);
  EXPECT_FALSE(rig.feed->asyncPayload());
  // Back three hours, then the schedules' own times pass on the steady
  // clock: each comes when it is due, not hours later.
  rig.clock.jump_wall(-3h);
  rig.clock.advance(kAddressEvery + 1s);
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"IPAddress", "privateIP", "DeviceName"}));
  // Together with the step before, this is kScoreEvery + 1s after the scores. The address block
  // was sent only 900 s ago, which is not yet more than its period, so the scores come alone.
  rig.clock.advance(kScoreEvery - kAddressEvery);
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"HealthScore(1)", "HealthScore(2)"}));
  rig.clock.advance(kStaticEvery - kScoreEvery);
  // Other records fall due in this cycle as well, so only the head of the list is checked: the
  // static block goes first.
  const auto block = rig.kinds(rig.feed->asyncPayload());
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block[0], "connection");
  // The records carry the wall time, jumps and all.
  const auto j = nlohmann::json::parse(rig.published.back());
  EXPECT_EQ(j["feed"][0]["edge_datetime"], getEdgeDateTime(rig.clock.now()));
}

TEST(AsyncFeedTest, AnIpChangeSendsTheAddressesWithoutTheDeviceNameAndLeavesTheBlockWhereItWas) {
  FeedRig rig;
  ASSERT_TRUE(rig.feed->asyncPayload());
  ASSERT_TRUE(rig.feed->asyncPayload());  // the block: IPAddress, privateIP, DeviceName
  rig.clock.advance(400s);
  rig.ip = "10.0.0.6";
  auto msg = rig.feed->asyncPayload();
  EXPECT_EQ(rig.kinds(msg), (std::vector<std::string>{"IPAddress", "privateIP"}));
  EXPECT_EQ(rig.feed_of(msg)[0]["text_value"], "10.0.0.6");
  // Only 501 s after the change of address. Had that change restarted the block's timer, nothing
  // would be due yet.
  rig.clock.advance(501s);  // 901 s after the block
  EXPECT_EQ(rig.kinds(rig.feed->asyncPayload()), (std::vector<std::string>{"IPAddress", "privateIP", "DeviceName"}));
}

TEST(AsyncFeedTest, StaticBlockComesBackHourlyAndTheRoutineKeepsItsPeriod) {
  FeedRig rig;
  ASSERT_TRUE(rig.feed->asyncPayload());
  ASSERT_TRUE(rig.feed->asyncPayload());
  rig.clock.advance(3601s);
  const auto kinds = rig.kinds(rig.feed->asyncPayload());
  ASSERT_GE(kinds.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 6),
            (std::vector<std::string>{"connection", "hardware", "MACAddress", "Ethernet", "activePorts", "agentVersion"}));

  // A quiet cycle takes no time on the manual clock: the routine sleeps the
  // whole period; the stop ends it at the next pause.
  FeedRig quiet;
  std::stop_source stop;
  int cycles = 0;
  // Replaces the rig's own feed with one whose trigger check can end the loop; of the rig, only
  // the clock, store and buffers are still used.
  quiet.feed = std::make_unique<SecurityAsyncFeed>([&] {
    AsyncFeedContext c;
    c.probes.activePorts = [] { return std::string("22"); };
    c.probes.connectionType = [] { return std::string(); };
    c.probes.hardwareInfo = [] { return std::string(); };
    c.probes.privateIP = [] { return std::string("ip"); };
    c.probes.GatewayMac = [](const std::string&) { return std::string("gw"); };
    c.health = &quiet.health;
    c.buffers = &quiet.buffers;
    c.readVersion = [] { return std::string(); };
    c.check_trigger_security = [&] {
      // The trigger check runs once in a cycle, so it serves as the cycle counter. The stop is
      // asked for inside the third cycle, which leaves two complete ones to look at.
      if (++cycles == 3) stop.request_stop();
    };
    c.publishData = [](const std::string&, const std::string&) {};
    c.clock = &quiet.clock;
    c.sleeper = &quiet.clock;
    c.timers = FeedTimers::at(quiet.clock.steady_now());
    return c;
  }());
  // The fraction of a millisecond is dropped: 2500.7 sleeps for 2500 ms.
  quiet.feed->Routine_Security_Async(2500.7, stop.get_token());
  EXPECT_EQ(cycles, 3);
  // First cycle: the 10 s static pause is longer than the period, so no
  // period sleep; then 2500 ms after the second.
  const auto sleeps = quiet.clock.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], 10s);
  EXPECT_EQ(sleeps[1], 2500ms);
}

TEST(AsyncFeedTest, EventsAppendedFromThreadsWhileTheFeedDrainsAreSentExactlyOnce) {
  FeedRig rig;
  constexpr int kEach = 1500;
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 2; ++p) {
      // Each producer fills a buffer of its own, one normara and one sensors, so both are appended
      // to while the feed drains them.
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          asyncMsg r;
          r.message_type = "QVXAlert";
          r.text_value = std::to_string(p) + "/" + std::to_string(i);
          p == 0 ? rig.buffers.append_normara(r) : rig.buffers.append_sensors(r);
        }
        // Counted only after the last append. The loop below may still have drained just before
        // it, so one more cycle after the join picks up what is left.
        done.fetch_add(1);
      });
    }
    while (done.load() < 2) (void)rig.feed->asyncPayload();
  }
  (void)rig.feed->asyncPayload();
  std::multiset<std::string> events;
  for (const std::string& msg : rig.published) {
    const nlohmann::json j = nlohmann::json::parse(msg);
    for (const auto& r : j["feed"]) {
      if (r["message_type"] == "QVXAlert") events.insert(r["text_value"].get<std::string>());
    }
  }
  // The multiset counts repeats and the set does not. Both at 3000 means that no event was lost
  // and none was sent twice.
  EXPECT_EQ(events.size(), 2u * kEach);
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()).size(), 2u * kEach);
}

TEST(AsyncFeedTest, AMessageHoldsEventsUpToTheBoundAndTheRestFollowInTheNextCycles) {
  FeedRig rig;
  // Two cycles clear the static block, scores and addresses. The clock then stands still, so the
  // messages below hold events only.
  ASSERT_TRUE(rig.feed->asyncPayload());
  ASSERT_TRUE(rig.feed->asyncPayload());
  constexpr int kEvents = 600;  // about 2.5 MB of records
  for (int i = 0; i < kEvents; ++i) {
    asyncMsg r;
    r.message_type = "QVXAlert";
    r.sensor_name = std::to_string(i);
    r.text_value = std::string(kMaxEventBytes, 'x');
    rig.buffers.append_normara(r);
  }
  int got = 0, messages = 0;
  while (auto msg = rig.feed->asyncPayload()) {
    EXPECT_LE(msg->size(), kMaxPublishedBytes);
    const auto feed = rig.feed_of(msg);
    // The counter runs on across messages, so a record lost, repeated or out of order at a cut
    // between two messages shows up here.
    for (const auto& r : feed) EXPECT_EQ(r["sensor_name"], std::to_string(got++));
    ++messages;
  }
  EXPECT_EQ(got, kEvents);
  EXPECT_GE(messages, 3);
}

TEST(AsyncFeedTest, AnEmptyDeviceIdIsExplainedAtStart) {
  EXPECT_EQ(empty_device_id_warning(kDevice), "");
  const std::string w = empty_device_id_warning("");
  EXPECT_NE(w.find("loopback"), std::string::npos) << w;
  EXPECT_NE(w.find("empty device_id"), std::string::npos) << w;
}

TEST(AsyncFeedTest, FeedPeriodIsCheckedAtStart) {
  EXPECT_TRUE(check_feed_period("p", 1));
  EXPECT_TRUE(check_feed_period("p", 60000));
  // 0.5 is positive but below the smallest period accepted, 1. NaN needs its own case because each
  // ordered comparison with it is false, so a test for "too small or too large" alone would let it
  // pass.
  for (double bad : {0.0, -5.0, 0.5, 1e12, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(check_feed_period("p", bad)) << bad;
  }
}

}  // namespace
}  // namespace Dispatra
