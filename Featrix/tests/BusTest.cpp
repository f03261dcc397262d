// The program's Redis loops against a real server, in pass-through and
// enciphered mode.
#include "Program.h"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "Heartbeat.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"

namespace Featrix {
namespace {

// The parameter picks the mode: with true, feed and cycle names and payloads travel as they are;
// with false, they go out as Custom_encrypt under bus_key() gives them. The server is a member, so
// a case starts with a fresh one and may kill or restart it without touching the next case.
class BusTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values(GetParam() ? "QUORVEX_580" : "None", "02:42:ac:11:00:02_NexiloPlus",
                                  "test-api-key-0123456789");
  }
  // The process values outlive the fixture, so they are put back here; otherwise the mode of one
  // case would carry over into the next test of the process.
  void TearDown() override { SafeRedis::set_process_values("None", "", ""); }
  TestSupport::RedisServer server;
};

// A sleeper that runs `on_sleep` (with the sleep's number, from 1) and
// returns at once.
class HookSleeper final : public Support::Sleeper {
 public:
  // Runs on the caller's thread in the middle of the loop under test, which lets a test change the
  // server or the key between two polls. It may be empty.
  std::function<void(int)> on_sleep;
  int count = 0;
  std::vector<std::chrono::nanoseconds> pauses;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    pauses.push_back(d);
    ++count;
    if (on_sleep) on_sleep(count);
    // Read after the hook, so a stop requested by the hook already ends the sleep it was requested
    // in.
    return !stop.stop_requested();
  }
};

TEST_P(BusTest, FeedsAndCyclesReadBackThroughTheWrapper) {
  auto client = make_client(server.address());
  BusOutbox outbox(client);
  // The subscriptions come before the publications because Redis keeps no published message for a
  // later subscriber.
  auto feed = SafeRedis::Subscribe(client, kFeedChannel, SafeRedis::Custom_decrypt);
  auto cycle = SafeRedis::Subscribe(client, cycle_channel(1), SafeRedis::Custom_decrypt);
  auto start = client.subscribe(kStartChannel);
  ASSERT_TRUE(start.ok());
  outbox.publish(kFeedChannel, R"({"B":0,"a":2.5})");
  outbox.publish(cycle_channel(1), R"({"0":[1,2]})");
  outbox.announce_start();
  outbox.stamp("-12345");
  auto got = SafeRedis::Subscriber(feed, SafeRedis::Custom_decrypt, std::chrono::seconds(10));
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value(), R"({"B":0,"a":2.5})");
  auto rows = SafeRedis::Subscriber(cycle, SafeRedis::Custom_decrypt, std::chrono::seconds(10));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), R"({"0":[1,2]})");
  auto started = start.value().receive_for(std::chrono::seconds(10));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.value(), "start");
  // The start message and the stamp travel in plain in both modes.
  EXPECT_EQ(server.command({"GET", kStampKey}), "-12345");
  // In enciphered mode the feed's channel name is not the plain one.
  EXPECT_EQ(server.subscribers(kFeedChannel), GetParam() ? 1 : 0);
}

TEST_P(BusTest, HeartbeatWaitEndsWhenTheKeyMovesOrGivesUpAfterTwentyPolls) {
  auto client = make_client(server.address());
  HookSleeper sleeper;
  std::ostringstream console;
  // The key does not exist yet, so it cannot move: the wait uses up its twenty sleeps and reports
  // no change. The notice counts polls from 0, hence 19 for the last one.
  auto [after_absent, changed_absent] =
      check_active_key(client, server.address(), kHeartbeatKey, sleeper, console);
  EXPECT_FALSE(changed_absent);
  EXPECT_EQ(sleeper.count, 20);
  EXPECT_NE(console.str().find("current: 19\nCognira not running/updating\n"), std::string::npos);

  SafeRedis::Set(client, kHeartbeatKey, "1700000000", 0, SafeRedis::Custom_encrypt);
  sleeper.count = 0;
  sleeper.on_sleep = [&](int n) {
    // The value moves during the third sleep, so the poll after it sees the change and the wait
    // returns with a count of 3.
    if (n == 3) SafeRedis::Set(client, kHeartbeatKey, "1700000001", 0, SafeRedis::Custom_encrypt);
  };
  console.str("");
  auto [next, changed] = check_active_key(after_absent, server.address(), kHeartbeatKey, sleeper, console);
  EXPECT_TRUE(changed);
  EXPECT_EQ(sleeper.count, 3);
  EXPECT_EQ(console.str(), "");

  // Each poll is a PING and then a GET of the key's name on the bus.
  const std::string wire_key =
      GetParam() ? kHeartbeatKey : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), kHeartbeatKey);
  TestSupport::RedisMonitor monitor(server.port());
  sleeper.count = 0;
  // Left in place, the hook would write the key again at the third sleep and put a SET among the
  // polls being read.
  sleeper.on_sleep = nullptr;
  (void)check_active_key(next, server.address(), kHeartbeatKey, sleeper, console);
  for (int poll = 0; poll < kHeartbeatPolls; ++poll) {
    auto ping = monitor.next();
    auto get = monitor.next();
    ASSERT_TRUE(ping && get);
    EXPECT_EQ(ping->argv, std::vector<std::string>{"PING"});
    EXPECT_EQ(get->argv, (std::vector<std::string>{"GET", wire_key}));
  }
}

TEST_P(BusTest, ConnectionUpkeepRetriesUntilTheServerAnswers) {
  auto client = make_client(server.address());
  ASSERT_TRUE(client.ping().ok());
  server.kill();
  HookSleeper sleeper;
  sleeper.on_sleep = [&](int n) {
    // The first retry still meets a dead server; the second sleep brings it back, so the call must
    // return after exactly two pauses.
    if (n == 2) server.start();
  };
  std::ostringstream console;
  auto fresh = maintain_redis_connection(client, server.address(), 0, "", sleeper, console);
  EXPECT_TRUE(fresh.ping().ok());
  EXPECT_EQ(sleeper.count, 2);
  for (auto d : sleeper.pauses) EXPECT_EQ(d, std::chrono::seconds(5));
  EXPECT_NE(console.str().find("[-] REDIS error:  "), std::string::npos);
  EXPECT_NE(console.str().find("RETRYING at 5 seconds internval\n"), std::string::npos);
}

TEST_P(BusTest, TheWritesBeforeAFeedGoOutTogetherInOrderAndAFailedRoundTripIsNotFatal) {
  auto client = make_client(server.address());
  BusOutbox outbox(client);
  auto feed = SafeRedis::Subscribe(client, kFeedChannel, SafeRedis::Custom_decrypt);
  // The text as the monitor should see it on the wire. Comparing for equality works because the
  // same key and text give the same enciphered text.
  const auto wire = [](const std::string& text) {
    return GetParam() ? text : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), text);
  };
  const std::string raw = R"({"B":3,"a":5})", transformed = R"({"B":0,"a":2.5})";
  {
    TestSupport::RedisMonitor monitor(server.port());
    outbox.send_feed("1715000000000000000", &raw, &transformed);
    const std::vector<std::vector<std::string>> expected = {
        {"SET", kStampKey, "1715000000000000000"},
        {"PUBLISH", wire(kRawFeedChannel), wire(raw)},
        {"PUBLISH", wire(kFeedChannel), wire(transformed)},
    };
    std::string sender;
    for (const auto& want : expected) {
      auto got = monitor.next();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->argv, want);
      if (sender.empty()) sender = got->client;
      EXPECT_EQ(got->client, sender);  // one connection: one round trip
    }
  }
  auto got = SafeRedis::Subscriber(feed, SafeRedis::Custom_decrypt, std::chrono::seconds(10));
  EXPECT_EQ(got.value_or(""), transformed);

  // Replies and failures of these writes are not looked at: the program goes
  // on, and the next feed dials again.
  server.restart();
  outbox.send_feed("1", nullptr, &transformed);
  // With neither text given the stamp is still written. It is the one checked, since the stamp
  // before it may have been lost on the connection the restart broke.
  outbox.send_feed("2", nullptr, nullptr);
  EXPECT_EQ(server.command({"GET", kStampKey}), "2");
}

INSTANTIATE_TEST_SUITE_P(CryptoModes, BusTest, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "PassThrough" : "Enciphered"; });

TEST(StartGate, HoldsTheFirstMessageUntilReady) {
  StartGate gate;
  TestSupport::ManualClock clock;
  std::ostringstream console;
  // The gate holds the message until the main thread is ready, so the two calls need separate
  // threads and a sleeper that really waits. Declared after the gate and the console, the thread
  // is joined before either is destroyed if an assertion returns early.
  std::jthread subscriber([&] { EXPECT_TRUE(gate.message_arrived(Support::real_sleeper())); });
  ASSERT_TRUE(gate.wait_for_data(Support::real_sleeper(), console));
  subscriber.join();
  EXPECT_TRUE(gate.dataReady());
  EXPECT_EQ(console.str(), "Ready\n");

  // Nothing arriving: a notice every 50 polls of 100 ms, until stopped.
  StartGate idle;
  HookSleeper sleeper;
  std::stop_source stop;
  sleeper.on_sleep = [&](int n) {
    // 120 polls pass the marks at 50 and 100 but not 150, which is why two notices are expected.
    if (n == 120) stop.request_stop();
  };
  std::ostringstream quiet;
  EXPECT_FALSE(idle.wait_for_data(sleeper, quiet, stop.get_token()));
  EXPECT_EQ(quiet.str(), "Waiting on: Input Data\nWaiting on: Input Data\n");
  EXPECT_EQ(sleeper.pauses.front(), std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace Featrix
