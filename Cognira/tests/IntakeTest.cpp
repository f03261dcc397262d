// Feed intake against a real redis-server: the initial message count, the
// raw feed stored at once under "<name>_raw", payloads that are not
// objects, the bound on stored names, and the pre-data heartbeat.
#include <gtest/gtest.h>

#include <thread>

#include "EngineBus.h"
#include "Intake.h"
#include "Program.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Cognira;
using namespace std::chrono_literals;

TEST(Intake, InitialCountThenLatestValuesAndRawAtOnce) {
  SafeRedis::set_process_values("QUORVEX_580", "00:11:22:33:44:55", "intake-test");
  TestSupport::RedisServer server;
  SafeRedis::RedisClient client(server.address());
  LatestValues feed, raw;
  IntakeFlags flags;
  FeatureIntake intake(3, feed, flags);
  std::atomic<int> seen{0};
  std::jthread feature([&](std::stop_token stop) {
    subscribe_feed(client, kFeedChannel, flags,
                   [&](const std::optional<std::string>& p) {
                     intake.on_payload(p);
                     ++seen;
                   },
                   Support::real_sleeper(), stop);
  });
  std::jthread raw_task([&](std::stop_token stop) {
    subscribe_feed(client, kRawFeedChannel, flags,
                   [&](const std::optional<std::string>& p) {
                     if (p) (void)raw.store_object(*p, "_raw");
                   },
                   Support::real_sleeper(), stop);
  });
  ASSERT_TRUE(server.wait_for_subscribers(kFeedChannel, 1));
  ASSERT_TRUE(server.wait_for_subscribers(kRawFeedChannel, 1));
  server.command({"PUBLISH", kRawFeedChannel, R"({"a":7})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return raw.load("a_raw").has_value(); }, 10s));
  server.command({"PUBLISH", kFeedChannel, "not json"});  // counts during the initial period
  server.command({"PUBLISH", kFeedChannel, R"({"a":2})"});
  server.command({"PUBLISH", kFeedChannel, R"({"a":3})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return seen == 3; }, 10s));
  EXPECT_FALSE(flags.waitComplete.load());
  EXPECT_FALSE(feed.load("a").has_value());
  server.command({"PUBLISH", kFeedChannel, "[1]"});  // after the count: completes, stores nothing
  ASSERT_TRUE(TestSupport::wait_for([&] { return flags.waitComplete.load(); }, 10s));
  EXPECT_FALSE(flags.haveData.load());
  server.command({"PUBLISH", kFeedChannel, R"({"a":4,"b":"x"})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return flags.haveData.load(); }, 10s));
  EXPECT_EQ(feed.load("a").value(), 4);
  EXPECT_EQ(feed.load("b").value(), "x");
  server.command({"PUBLISH", kFeedChannel, R"({"b":5})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return feed.load("b").value() == 5; }, 10s));
  EXPECT_EQ(feed.load("a").value(), 4);  // absent from the latest message: kept

  // Once training has enough data, each task ends at its next message.
  flags.enoughData.store(true);
  server.command({"PUBLISH", kFeedChannel, R"({"a":9})"});
  server.command({"PUBLISH", kRawFeedChannel, R"({"a":9})"});
  feature.join();
  raw_task.join();
  EXPECT_EQ(feed.load("a").value(), 4);
}

TEST(Intake, StoredNamesAreBounded) {
  LatestValues values;
  std::string big = "{";
  for (std::size_t i = 0; i < kMaxFeedKeys + 5; ++i) {
    big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  }
  big += "}";
  ASSERT_TRUE(values.store_object(big));
  EXPECT_EQ(values.size(), kMaxFeedKeys);
  EXPECT_TRUE(values.store_object(R"({"k0":2})"));  // a known name still updates
  EXPECT_EQ(values.load("k0").value(), 2);
  EXPECT_FALSE(values.store_object(std::string(kMaxFeedPayloadBytes + 1, ' ')));
}

TEST(Intake, PreDataHeartbeatEverySecondInBothCopies) {
  EXPECT_EQ(narrow_heartbeat(1734000003000000000LL), "-883466752");
  SafeRedis::set_process_values("None", "00:11:22:33:44:55", "intake-test");
  TestSupport::RedisServer server;
  SafeRedis::RedisClient client(server.address());
  IntakeFlags flags;
  struct Hooked final : Support::Sleeper {
    TestSupport::ManualClock clock;
    std::function<void(int)> hook;
    int n = 0;
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token s = {}) override {
      hook(++n);
      return clock.sleep_for(d, s);
    }
  } time;
  std::vector<std::string> plain;
  time.hook = [&](int n) {
    if (n > 1) plain.push_back(server.command({"GET", kHeartbeatKey}));
    if (n == 4) flags.haveData.store(true);
  };
  waitForData(client, flags, time.clock, time);
  EXPECT_EQ(time.n, 4);
  EXPECT_EQ(time.clock.sleeps(), std::vector<std::chrono::nanoseconds>(4, 1s));
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_NE(plain[0], plain[1]);
  EXPECT_NE(plain[1], plain[2]);
  auto ciphered = SafeRedis::Get(client, kHeartbeatKey, SafeRedis::Custom_decrypt);
  ASSERT_TRUE(ciphered.ok());
  EXPECT_EQ(ciphered.value(), server.command({"GET", kHeartbeatKey}));
}

}  // namespace
