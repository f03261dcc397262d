// Which channels are stale: a stopped feed after StalePeriods feed periods,
// a channel never read from the start; and which are refused: left out at
// once while the latest value was refused, back with the next reading.
#include <gtest/gtest.h>

#include "Freshness.h"

namespace {

using namespace Cognira;
using namespace std::chrono_literals;
using Change = FeedFreshness::Change;

TEST(Freshness, AChannelNeverReadIsStaleFromTheStartAndItsFirstReadingIsNoComeBack) {
  FeedFreshness f(100ms);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FALSE(f.stale(0));  // not yet looked at
  EXPECT_EQ(f.observe(0, 0, t0), Change::None);
  EXPECT_TRUE(f.stale(0));
  EXPECT_EQ(f.observe(0, 0, t0 + 1s), Change::None);
  EXPECT_TRUE(f.stale(0));
  // Its first reading: fresh, without a "back" (it was never there).
  EXPECT_EQ(f.observe(0, 1, t0 + 2s), Change::None);
  EXPECT_FALSE(f.stale(0));
  // From then on a stopped feed goes stale after the limit and comes back.
  EXPECT_EQ(f.observe(0, 1, t0 + 2s + 100ms), Change::None);
  EXPECT_EQ(f.observe(0, 1, t0 + 2s + 101ms), Change::WentStale);
  EXPECT_TRUE(f.stale(0));
  EXPECT_EQ(f.observe(0, 2, t0 + 3s), Change::CameBack);
  EXPECT_FALSE(f.stale(0));
}

TEST(Freshness, ChannelsAreJudgedEachOnItsOwn) {
  FeedFreshness f(100ms);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(f.observe(0, 5, t0), Change::None);
  EXPECT_EQ(f.observe(2, 0, t0), Change::None);
  EXPECT_FALSE(f.stale(0));
  EXPECT_FALSE(f.stale(1));
  EXPECT_TRUE(f.stale(2));
}

// Each case: one channel looked at once a step (the feed's renewals so far,
// whether its latest value was refused, the time since the first look),
// with the change each look gives and whether it is then left out.
TEST(Freshness, ARefusedChannelIsLeftOutAtOnceAndComesBackWithTheNextReading) {
  struct Look {
    std::uint64_t renewals;
    bool refused;
    std::chrono::milliseconds at;
    Change change;
    bool left_out;
  };
  struct Case {
    const char* what;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"refused, then a reading",
       {{1, false, 0ms, Change::None, false},
        {1, true, 10ms, Change::Refused, true},  // at once, not after the limit
        {1, true, 20ms, Change::None, true},     // said once
        {1, true, 500ms, Change::None, true},    // refused long: not stale on top
        {2, false, 510ms, Change::CameBack, false},
        {2, false, 600ms, Change::None, false},
        {2, false, 611ms, Change::WentStale, true}}},  // the age runs from the reading taken
      {"refused again and again",
       {{1, false, 0ms, Change::None, false},
        {1, true, 10ms, Change::Refused, true},
        {2, false, 20ms, Change::CameBack, false},
        {2, true, 30ms, Change::Refused, true},
        {3, false, 40ms, Change::CameBack, false}}},
      {"a reading and a refusal between two looks: the latest counts",
       {{1, false, 0ms, Change::None, false}, {2, true, 10ms, Change::Refused, true}}},
      {"stale, then refused: the cause changes",
       {{1, false, 0ms, Change::None, false},
        {1, false, 101ms, Change::WentStale, true},
        {1, true, 200ms, Change::Refused, true},
        {2, false, 210ms, Change::CameBack, false}}},
      {"refused from the start",
       {{0, true, 0ms, Change::Refused, true},
        {0, true, 10ms, Change::None, true},
        {1, false, 20ms, Change::CameBack, false}}},
      {"never read, then refused",
       {{0, false, 0ms, Change::None, true}, {0, true, 10ms, Change::Refused, true}}},
      {"the other feed refused (renewals go on), ended after the feed stopped",
       {{1, false, 0ms, Change::None, false},
        {2, true, 10ms, Change::Refused, true},
        {3, true, 20ms, Change::None, true},
        {3, false, 121ms, Change::WentStale, true},
        {4, false, 130ms, Change::CameBack, false}}},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (const auto& c : cases) {
    FeedFreshness f(100ms);
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const Look& l = c.looks[i];
      EXPECT_EQ(f.observe(0, l.renewals, t0 + l.at, l.refused), l.change) << c.what << ", look " << i;
      EXPECT_EQ(f.left_out(0), l.left_out) << c.what << ", look " << i;
      EXPECT_EQ(f.refused(0), l.refused) << c.what << ", look " << i;
    }
  }
}

}  // namespace
