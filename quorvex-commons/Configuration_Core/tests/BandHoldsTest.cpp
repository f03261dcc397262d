// The rule of misplaced bands, message by message: what holds a channel
// (a new engine run, a return after a message that left it out, the whole
// feed frozen) and what does not (a message without bands, a channel left
// out once in a while beyond its short hold), and the bound of a hold. The
// rule reads the messages alone: it takes no clock, so no pause, stall or
// late delivery between two messages can change a verdict.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Configuration_Core/BandHolds.h"
#include "Configuration_Core/WarmUpLength.h"

namespace Configuration {
namespace {

using Names = std::vector<std::string>;

// Channels a and b; warm-up 4, return hold 3, frozen after 2 unchanged
// messages; returns' holds bounded at 2 x 3 = 6 in a row.
BandHoldSettings settings(bool held_from_start = true) {
  BandHoldSettings s;
  s.warm_up = 4;
  s.return_hold = 3;
  s.frozen_messages = 2;
  s.held_from_start = held_from_start;
  return s;
}

// One message: each channel given is carried with a band of width 2
// around `value` (a band of zero width when `flat`). An entry views its
// name, as a decoded message's entries view the message: the names are
// kept here, so that a message outlives the list it was made from.
std::vector<BandEntry> message(const Names& names, float value, bool flat = false) {
  static std::set<std::string, std::less<>> kept;
  std::vector<BandEntry> out;
  for (const auto& n : names) {
    out.push_back({*kept.insert(n).first, flat ? value : value + 1, value, flat ? value : value - 1});
  }
  return out;
}

// The verdicts of one message as text, one letter per entry: J judged,
// W warm-up, R return.
std::string verdicts(const TakenBands& t) {
  std::string out;
  for (auto h : t.holds) out += h == BandHold::Judged ? 'J' : h == BandHold::WarmUp ? 'W' : 'R';
  return out;
}

class BandHoldsTest : public ::testing::Test {
 protected:
  // Takes a message with a new value (no feed frozen) and gives its verdicts.
  std::string next(const Names& names) { return verdicts(last = holds.take(message(names, value += 1))); }
  BandHolds holds{settings(), {"a", "b"}};
  TakenBands last;
  float value = 0;
};

TEST_F(BandHoldsTest, TheStartAndEachNewRunAreWarmUpForTheirLength) {
  struct Step {
    Names carried;
    bool flat;
    const char* verdicts;
  } steps[] = {
      {{"a", "b"}, false, "WW"}, {{"a", "b"}, false, "WW"}, {{"a", "b"}, false, "WW"},
      {{"a", "b"}, false, "WW"}, {{"a", "b"}, false, "JJ"},
      // A new run: its first message has bands of zero width only.
      {{"a", "b"}, true, "WW"},  {{"a", "b"}, false, "WW"}, {{"a", "b"}, false, "WW"},
      {{"a", "b"}, false, "WW"}, {{"a", "b"}, false, "JJ"},
  };
  int i = 0;
  for (const auto& s : steps) {
    const auto t = holds.take(message(s.carried, value += 1, s.flat));
    EXPECT_EQ(verdicts(t), s.verdicts) << "message " << i;
    EXPECT_EQ(t.run_started, s.flat) << "message " << i;
    ++i;
  }
}

TEST_F(BandHoldsTest, AReturnHoldsTheChannelForItsHoldAloneAndAMessageWithoutBandsChangesNothing) {
  for (int i = 0; i < 4; ++i) next({"a", "b"});
  EXPECT_EQ(next({"a", "b"}), "JJ");
  EXPECT_EQ(verdicts(holds.take({})), "");  // "{}": no channel returns after it
  EXPECT_EQ(next({"a", "b"}), "JJ");
  EXPECT_EQ(next({"b"}), "J");  // a stale: left out
  EXPECT_EQ(next({"b"}), "J");
  EXPECT_EQ(next({"a", "b"}), "RJ");
  EXPECT_EQ(last.returned, Names{"a"});
  EXPECT_EQ(next({"b", "a"}), "JR");
  EXPECT_EQ(next({"a", "b"}), "RJ");
  EXPECT_EQ(next({"a", "b"}), "JJ");
  EXPECT_TRUE(last.returned.empty());
}

TEST_F(BandHoldsTest, AChannelFirstCarriedLaterInARunWarmsUpInFull) {
  for (int i = 0; i < 5; ++i) next({"b"});
  EXPECT_EQ(next({"a", "b"}), "WJ");
  EXPECT_EQ(last.first_seen, Names{"a"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next({"a", "b"}), "WJ") << i;
  EXPECT_EQ(next({"a", "b"}), "JJ");
}

// The engine sends nothing while every channel is stale, so a stopped feed
// shows as messages whose values do not change; the first change after
// such a run is the return of every channel. One or two unchanged messages
// (a slow sensor) hold nothing.
TEST_F(BandHoldsTest, AFrozenFeedReturnsEveryChannelWhenItsValuesChangeAgain) {
  for (int i = 0; i < 5; ++i) next({"a", "b"});
  const auto same = message({"a", "b"}, value);
  EXPECT_EQ(verdicts(holds.take(same)), "JJ");  // unchanged once
  EXPECT_EQ(next({"a", "b"}), "JJ");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(verdicts(holds.take(message({"a", "b"}, value))), "JJ");
  EXPECT_EQ(next({"a", "b"}), "RR");
  EXPECT_EQ(last.returned, (Names{"a", "b"}));
  EXPECT_EQ(next({"a", "b"}), "RR");
  EXPECT_EQ(next({"a", "b"}), "RR");
  EXPECT_EQ(next({"a", "b"}), "JJ");
  // One channel that keeps its value is no stopped feed.
  for (int i = 0; i < 6; ++i) {
    auto m = message({"a", "b"}, value += 1);
    m[0].R = 100;
    EXPECT_EQ(verdicts(holds.take(m)), "JJ") << i;
  }
}

// A channel left out of one message in three keeps returning before its
// hold ends: it is held at most 6 messages in a row (two holds), then
// released and judged for 6 messages whatever comes, then held again.
TEST_F(BandHoldsTest, AHoldThatKeepsBeingRenewedEndsAtItsBound) {
  for (int i = 0; i < 5; ++i) next({"a", "b"});
  std::string a_verdicts;
  std::vector<int> released_at;
  for (int i = 0; i < 33; ++i) {
    const bool left_out = i % 3 == 0;
    const std::string v = next(left_out ? Names{"b"} : Names{"a", "b"});
    if (!left_out) a_verdicts += v[0];
    if (!last.released.empty()) {
      EXPECT_EQ(last.released, Names{"a"});
      released_at.push_back(static_cast<int>(a_verdicts.size()));
    }
  }
  EXPECT_EQ(a_verdicts, "RRRRRRJJJJJJRRRRRRJJJJ") << a_verdicts;
  EXPECT_EQ(released_at, (std::vector<int>{6, 18}));
  EXPECT_EQ(max_held_in_a_row(settings()), 6);
  // A return after three judged messages begins a bound of its own.
  BandHolds spaced(settings(), {"a", "b"});
  std::string spaced_verdicts;
  float v = 0;
  for (int i = 0; i < 5; ++i) (void)spaced.take(message({"a", "b"}, v += 1));
  for (int i = 0; i < 28; ++i) {
    const bool left_out = i % 7 == 0;
    const auto t = spaced.take(message(left_out ? Names{"b"} : Names{"a", "b"}, v += 1));
    EXPECT_TRUE(t.released.empty()) << i;
    if (!left_out) spaced_verdicts += verdicts(t)[0];
  }
  EXPECT_EQ(spaced_verdicts, "RRRJJJRRRJJJRRRJJJRRRJJJ");
}

TEST(BandHolds, ATakerStartedMidRunHoldsNothingAtItsFirstMessage) {
  BandHolds holds(settings(false), {"a", "b"});
  EXPECT_EQ(verdicts(holds.take(message({"a"}, 1))), "J");
  EXPECT_EQ(verdicts(holds.take(message({"a", "b"}, 2))), "JR");  // b was left out before
  EXPECT_EQ(verdicts(holds.take(message({"a", "x", "a"}, 3, true))), "WJW");  // a new run; x not configured
}

TEST(BandHolds, NoLengthHoldsNothing) {
  BandHolds holds(BandHoldSettings{}, {"a", "b"});
  for (const auto& m : {message({"a"}, 1, true), message({"a", "b"}, 2), message({"b"}, 2), message({"a", "b"}, 3)}) {
    const auto t = holds.take(m);
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_TRUE(t.judged(i));
  }
}

TEST(BandHolds, TheSettingsFollowTheEnginesSettings) {
  ConfigStruct config;
  config.AI_general.SplitCounter = 4;
  config.AI_general.StalePeriods = 5;
  config.Channels.resize(2);
  for (auto& c : config.Channels) {
    c.MeanCalGain = 0.9;
    c.StdCalGain = 0.1;
  }
  const BandHoldSettings s = band_hold_settings(config, true);
  EXPECT_EQ(s.warm_up, 4 + 1 + 22);
  EXPECT_EQ(s.return_hold, 4 + 1 + kNarrowedBandMessages);
  EXPECT_EQ(s.frozen_messages, 2);
  EXPECT_TRUE(s.held_from_start);
  config.AI_general.StalePeriods = 9;
  config.AI_general.SplitCounter = 2000000000;
  const BandHoldSettings big = band_hold_settings(config, false);
  EXPECT_EQ(big.frozen_messages, 4);
  EXPECT_EQ(big.return_hold, kMaxWarmUpMessages);
  EXPECT_EQ(max_held_in_a_row(big), 2 * kMaxWarmUpMessages);
  EXPECT_EQ(max_held_in_a_row(s), 2 * (4 + 1 + kNarrowedBandMessages));
}

}  // namespace
}  // namespace Configuration
