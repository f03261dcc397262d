// Feed intake: the initial message count, the raw feed stored at once, the
// one-pass reading of a message (bounded nesting, configured names only,
// one number or the not-a-number mark per name), the refused readings, and
// the pre-data heartbeat.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <thread>

#include "EngineBus.h"
#include "Intake.h"
#include "Program.h"
#include "Support_Core/JsonRead.h"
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
  LatestValues feed({"a", "b"}, kFeedChannel), raw({"a", "b"}, kRawFeedChannel);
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
                     if (p) (void)raw.store_object(*p);
                   },
                   Support::real_sleeper(), stop);
  });
  ASSERT_TRUE(server.wait_for_subscribers(kFeedChannel, 1));
  ASSERT_TRUE(server.wait_for_subscribers(kRawFeedChannel, 1));
  server.command({"PUBLISH", kRawFeedChannel, R"({"a":7})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return raw.load("a").has_value(); }, 10s));
  EXPECT_EQ(raw.load("a")->value, 7);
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
  EXPECT_EQ(feed.load("a")->value, 4);
  EXPECT_FALSE(feed.load("b")->number);
  EXPECT_EQ(feed.load("b")->renewals, 0u);
  server.command({"PUBLISH", kFeedChannel, R"({"b":5})"});
  ASSERT_TRUE(TestSupport::wait_for([&] { return feed.load("b")->number; }, 10s));
  EXPECT_EQ(feed.load("b")->value, 5);
  EXPECT_EQ(feed.load("a")->value, 4);  // absent from the latest message: kept
  EXPECT_EQ(feed.load("a")->renewals, 1u);

  // Once training has enough data, each task ends at its next message.
  flags.enoughData.store(true);
  server.command({"PUBLISH", kFeedChannel, R"({"a":9})"});
  server.command({"PUBLISH", kRawFeedChannel, R"({"a":9})"});
  feature.join();
  raw_task.join();
  EXPECT_EQ(feed.load("a")->value, 4);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Messages that are refused whole: nothing of them is stored, the earlier
// values stand.
TEST(Intake, RefusedMessagesStoreNothing) {
  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"a":)" + nested(500000) + R"(,"b":2})", "JSON nested deeper than 512 levels"},
      {R"({"b":2,"a":)" + nested(Support::kMaxJsonDepth) + "}", "JSON nested deeper than 512 levels"},
      {R"({"b":2,"a":1e400})", "number out of range at byte"},
      {R"({"b":2,"a":1)", "not valid JSON"},
      {R"({"b":2} x)", "not valid JSON"},
      {"", "empty"},
      {R"([{"b":2}])", "not a JSON object"},
      {"2", "not a JSON object"},
      {R"("b")", "not a JSON object"},
      {R"({"b":")" + std::string(kMaxFeedPayloadBytes, 'x') + R"("})", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    LatestValues values({"a", "b"}, kFeedChannel);
    ASSERT_TRUE(values.store_object(R"({"b":1})").ok());
    auto st = values.store_object(c.payload);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
    EXPECT_EQ(values.load("b")->value, 1) << c.error;
    EXPECT_EQ(values.load("b")->renewals, 1u) << c.error;
    EXPECT_FALSE(values.load("a").has_value()) << c.error;
  }
  // Nesting up to the bound is no fault: the member is just not a number.
  LatestValues values({"a", "b"}, kFeedChannel);
  ASSERT_TRUE(values.store_object(R"({"a":)" + nested(Support::kMaxJsonDepth - 1) + R"(,"b":2})").ok());
  EXPECT_FALSE(values.load("a")->number);
  EXPECT_EQ(values.load("b")->value, 2);
}

TEST(Intake, OneNumberOrTheMarkPerConfiguredName) {
  LatestValues values({"a", "b", "c", "d", "e"}, kFeedChannel);
  ASSERT_TRUE(values.store_object(R"({"a":1.5,"b":-3,"c":12,"d":2,"e":0})").ok());
  EXPECT_EQ(values.load("a")->value, 1.5);
  EXPECT_EQ(values.load("b")->value, -3);
  EXPECT_EQ(values.load("c")->value, 12);
  // Other names are not kept, whatever they hold.
  ASSERT_TRUE(values.store_object(R"({"zz":1,"a ":2,"A":3,"x":{"a":4},"y":[{"b":5}]})").ok());
  EXPECT_FALSE(values.load("zz").has_value());
  EXPECT_EQ(values.load("a")->value, 1.5);
  EXPECT_EQ(values.load("a")->renewals, 1u);
  EXPECT_EQ(values.load("b")->value, -3);
  // A value that is no number sets the mark and keeps the last number.
  ASSERT_TRUE(values.store_object(R"({"a":"7","b":null,"c":true,"d":[1],"e":{"v":1}})").ok());
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    EXPECT_FALSE(values.load(name)->number) << name;
    EXPECT_EQ(values.load(name)->renewals, 1u) << name;
  }
  EXPECT_EQ(values.load("a")->value, 1.5);
  // The later member of a name wins; a number clears the mark.
  ASSERT_TRUE(values.store_object(R"({"a":1,"a":"x","b":"x","b":4})").ok());
  EXPECT_FALSE(values.load("a")->number);
  EXPECT_TRUE(values.load("b")->number);
  EXPECT_EQ(values.load("b")->value, 4);
  EXPECT_EQ(values.load("b")->renewals, 2u);
}

// A number whose square is beyond the 32-bit range cannot be a reading: it
// is refused, keeps the last reading and marks it as no longer what the
// sensor sends, until a reading is taken; the largest one that fits is
// kept.
TEST(Intake, ReadingsBeyondTheSquareableRangeAreRefused) {
  const float top = static_cast<float>(kMaxReading);
  EXPECT_EQ(static_cast<double>(top), kMaxReading);
  EXPECT_TRUE(std::isfinite(top * top));
  EXPECT_FALSE(std::isfinite(std::nextafter(top, INFINITY) * std::nextafter(top, INFINITY)));

  LatestValues values({"a"}, kFeedChannel);
  ASSERT_TRUE(values.store_object(R"({"a":2})").ok());
  for (const char* bad : {"1e20", "-1e20", "1e39", "-3.5e38", "1.8446744073709552e19", "1.7976931348623157e308"}) {
    ASSERT_TRUE(values.store_object(std::string(R"({"a":)") + bad + "}").ok()) << bad;
    EXPECT_EQ(values.load("a")->value, 2) << bad;
    EXPECT_TRUE(values.load("a")->number) << bad;
    EXPECT_EQ(values.load("a")->renewals, 1u) << bad;
    EXPECT_TRUE(values.load("a")->refused) << bad;
  }
  ASSERT_TRUE(values.store_object(R"({"a":"text"})").ok());  // no reading: still refused
  EXPECT_TRUE(values.load("a")->refused);
  ASSERT_TRUE(values.store_object(R"({"a":-18446742974197923840})").ok());
  EXPECT_EQ(values.load("a")->value, -kMaxReading);
  EXPECT_EQ(values.load("a")->renewals, 2u);
  EXPECT_FALSE(values.load("a")->refused);

  // Refused before any reading: the name has a value, and no reading.
  LatestValues fresh({"a"}, kFeedChannel);
  ASSERT_TRUE(fresh.store_object(R"({"a":1e20})").ok());
  ASSERT_TRUE(fresh.load("a").has_value());
  EXPECT_TRUE(fresh.load("a")->refused);
  EXPECT_EQ(fresh.load("a")->renewals, 0u);
}

// What a late cycle takes: the readings that waited, oldest first, at most
// kMaxWaitingReadings of them; an on-time cycle takes the latest and passes
// over the rest.
TEST(Intake, ReadingsWaitForALateCycleWithinTheirBound) {
  LatestValues v({"a", "b"}, "featrix_data_feed");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(v.store_object(R"({"a":)" + std::to_string(i) + R"(,"b":)" + std::to_string(10 * i) + "}").ok());
  }
  EXPECT_EQ(v.waiting(), 3u);
  EXPECT_EQ(v.take("a", LatestValues::Take::Oldest)->value, 1);
  EXPECT_EQ(v.take("a", LatestValues::Take::Oldest)->value, 2);
  EXPECT_EQ(v.waiting(), 3u);  // b's three still wait
  EXPECT_EQ(v.take("b", LatestValues::Take::Latest)->value, 30);
  EXPECT_EQ(v.waiting(), 1u);
  EXPECT_EQ(v.take("a", LatestValues::Take::Oldest)->value, 3);
  // None waits: the latest reading, with its marks and renewals.
  auto none = v.take("a", LatestValues::Take::Oldest);
  EXPECT_EQ(none->value, 3);
  EXPECT_EQ(none->renewals, 3u);
  EXPECT_EQ(v.waiting(), 0u);

  for (std::size_t i = 0; i < kMaxWaitingReadings + 5; ++i) {
    ASSERT_TRUE(v.store_object(R"({"a":)" + std::to_string(i) + "}").ok());
  }
  EXPECT_EQ(v.waiting(), kMaxWaitingReadings);
  EXPECT_EQ(v.take("a", LatestValues::Take::Oldest)->value, 5);  // the oldest five were dropped
  EXPECT_FALSE(v.take("nothing", LatestValues::Take::Oldest).has_value());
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
