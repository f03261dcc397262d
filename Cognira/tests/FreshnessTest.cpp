// Which channels are stale: a stopped feed after StalePeriods feed periods,
// a channel never read from the start.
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

}  // namespace
