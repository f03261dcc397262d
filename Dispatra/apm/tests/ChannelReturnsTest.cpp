// Channels back from a stale stretch warm up again: counted from their
// reappearance in the band messages, or from a pause of the messages (the
// engine sends none while every channel is stale).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ChannelReturns.h"
#include "DetectionFixture.h"
#include "Readers.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

Cognira band_message(const char* text) {
  auto decoded = decode_cognira(text);
  if (!decoded) throw std::runtime_error(decoded.error().text);
  return decoded.value();
}

// The channel names of a message, in order.
Names carried(const Cognira& message) {
  Names out;
  for (const auto& [gid, channels] : message) {
    for (const auto& [name, band] : channels) out.push_back(name);
  }
  return out;
}

// Group 1 "Pump" has a and b, group 2 "Fan" c and d (DetectionFixture.h).
const char* kBackBands = R"({"1":{"a":{"U":6,"R":5,"L":4},"b":{"U":3,"R":2,"L":1}},"2":{"c":{"U":3,"R":2,"L":1}}})";
const char* kStaleABands = R"({"1":{"b":{"U":3,"R":2,"L":1}},"2":{"c":{"U":3,"R":2,"L":1}}})";

class ChannelReturnsTest : public ::testing::Test {
 protected:
  // One band message a feed period after the one before.
  Names take(const char* text, std::chrono::milliseconds after = 1s) {
    now += after;
    return returns.take(band_message(text), now);
  }
  Configuration::ConfigStruct config = testing_config::two_groups();
  ChannelReturns returns{config, 3, 2s};
  std::chrono::steady_clock::time_point now{};
};

TEST_F(ChannelReturnsTest, AChannelBackFromAStaleStretchIsJudgedOnceItsWarmUpHasPassed) {
  EXPECT_EQ(take(kBackBands), Names{});  // the start's warm-up is not counted here
  EXPECT_EQ(carried(returns.judged(band_message(kBackBands))), (Names{"a", "b", "c"}));
  EXPECT_FALSE(returns.group_warming(1));
  // a is stale: left out by the engine, nothing to hold.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(take(kStaleABands), Names{});
    EXPECT_FALSE(returns.group_warming(1));
  }
  // Back: this message and the two after it are its warm-up.
  EXPECT_EQ(take(kBackBands), Names{"a"});
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      EXPECT_EQ(take(kBackBands), Names{});
    }
    EXPECT_EQ(carried(returns.judged(band_message(kBackBands))), (Names{"b", "c"})) << i;
    EXPECT_TRUE(returns.group_warming(1)) << i;
    EXPECT_FALSE(returns.group_warming(2)) << i;
  }
  EXPECT_EQ(take(kBackBands), Names{});
  EXPECT_EQ(carried(returns.judged(band_message(kBackBands))), (Names{"a", "b", "c"}));
  EXPECT_FALSE(returns.group_warming(1));
}

TEST_F(ChannelReturnsTest, AChannelLeavingAgainDuringItsWarmUpBeginsItAgainWhenBack) {
  take(kBackBands);
  take(kStaleABands);
  take(kBackBands);
  take(kBackBands);
  EXPECT_EQ(take(kStaleABands), Names{});
  EXPECT_FALSE(returns.group_warming(1));  // absent: no band of it to judge
  EXPECT_EQ(take(kBackBands), Names{"a"});
  take(kBackBands);
  take(kBackBands);
  EXPECT_TRUE(returns.group_warming(1));
  take(kBackBands);
  EXPECT_FALSE(returns.group_warming(1));
}

// A channel stale from the engine's start (no reading yet) warms up when
// its readings first come; names no channel has are not kept.
TEST_F(ChannelReturnsTest, AChannelFirstSeenLaterWarmsUpAndUnknownNamesAreLeftAlone) {
  EXPECT_EQ(take(kStaleABands), Names{});
  EXPECT_EQ(take(R"({"1":{"a":{"U":6,"R":5,"L":4},"x":{"U":6,"R":5,"L":4}}})"), Names{"a"});
  EXPECT_EQ(carried(returns.judged(band_message(R"({"1":{"a":{"U":6,"R":5,"L":4},"x":{"U":6,"R":5,"L":4}}})"))),
            Names{"x"});
}

// The engine sends no band message while every channel is stale, and
// messages are lost while the bus is gone: a pause beyond the gap limit
// (here 2 s) warms every channel up. A message merely late does not.
TEST_F(ChannelReturnsTest, APauseOfTheBandMessagesWarmsEveryChannelUp) {
  take(kBackBands);
  EXPECT_EQ(take(kBackBands, 2s), Names{});
  EXPECT_FALSE(returns.group_warming(1));
  EXPECT_EQ(take(kBackBands, 2001ms), (Names{"a", "b", "c"}));
  EXPECT_TRUE(returns.group_warming(1));
  EXPECT_TRUE(returns.group_warming(2));
  EXPECT_EQ(carried(returns.judged(band_message(kBackBands))), Names{});

  ChannelReturns no_gap(config, 3, 0ms);
  (void)no_gap.take(band_message(kBackBands), now);
  EXPECT_EQ(no_gap.take(band_message(kBackBands), now + 1h), Names{});
}

TEST(ChannelReturns, NoWarmUpHoldsNothing) {
  ChannelReturns returns(testing_config::two_groups(), 0, 5s);
  const auto t = std::chrono::steady_clock::time_point{};
  (void)returns.take(band_message(kStaleABands), t);
  EXPECT_EQ(returns.take(band_message(kBackBands), t + 1s), Names{});
  EXPECT_EQ(carried(returns.judged(band_message(kBackBands))), (Names{"a", "b", "c"}));
  EXPECT_FALSE(returns.group_warming(1));
}

TEST(ChannelReturns, TheGapLimitIsTwoFeedPeriodsAndTwoPacingPauses) {
  struct Case {
    int feed_period_ms;
    long long pacing_ms, limit_ms;
  } cases[] = {{1000, 300, 2000},    {60000, 300, 120000}, {100, 300, 600},
               {2000000000, 300, 4000000000LL}, {0, 300, 0}, {-5, 300, 0}};
  for (const auto& c : cases) {
    Configuration::AiGeneralSettings ai;
    ai.AiFeedRate = c.feed_period_ms;
    EXPECT_EQ(band_gap_limit(ai, std::chrono::milliseconds(c.pacing_ms)).count(), c.limit_ms)
        << c.feed_period_ms << " " << c.pacing_ms;
  }
}

}  // namespace
}  // namespace Dispatra
