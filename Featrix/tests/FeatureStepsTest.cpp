/*
 * Checks what a step computes and how a pass runs steps over a channel's windows. step_value works
 * on a single input window; feature_pass feeds ValueRaw through the channel's steps, keeps the
 * results in CalcSteps and puts the last one in ValueFe, while raw_pass publishes the mean of the
 * latest message. update_locations then copies the newest published value to the locations. feed
 * must come before a pass, since a pass reads what it stored. Noise comes from a fixed source or
 * from a hand-moved clock, so the results repeat.
 */
#include "FeatureSteps.h"

#include <cmath>
#include <gtest/gtest.h>

#include "support/ManualClock.h"

// GCC 12 warns falsely about the vectors inside large aggregate tables
// (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace Featrix {
namespace {

class FixedNoise final : public NoiseSource {
 public:
  explicit FixedNoise(double u) : u_(u) {}
  double uniform01() override { return u_; }

 private:
  double u_;
};

RingWindow window(std::vector<double> values) {
  RingWindow w(values.size() + 4);
  w.append_keep_last(values, values.size());
  return w;
}

struct StepCase {
  const char* what;
  FeatureStep step;
  std::vector<double> input;
  bool first;
  int ratio;
  double expected;
};

TEST(StepValue, MatchesHandComputedResults) {
  FixedNoise noise(0.25);
  // Step 1 maps 5 from [0, 10] onto [0, 1] as 0.5; a power p multiplies the base p - 1 times, so
  // power 2 gives 0.5, power 3 gives 0.25 and 1 or less gives 1. Step 2 as first step with ratio 2
  // averages the newest 3 × 2 values, 1 to 6, to 3.5. Step 3 adds 2 + 0.25 × 4 to 10. Step 5 as
  // first step with ratio 3 subtracts the value three back: 16 - 2 = 14. Step 6 is the variance
  // over the count, not its root: 1, 3 and 5 give 8 / 3.
  const std::vector<StepCase> cases = {
      {"1: linear map then power", {1, {0, 1, 0, 10, 2}}, {5}, true, 1, 0.5},
      {"1: power 3 squares the base", {1, {0, 1, 0, 10, 3}}, {5}, true, 1, 0.25},
      {"1: power 1 gives 1", {1, {0, 1, 0, 10, 1}}, {7}, true, 1, 1},
      {"1: power 0 gives 1", {1, {0, 1, 0, 10, 0.9}}, {7}, true, 1, 1},
      {"1: a large negative power gives 1", {1, {0, 1, 0, 10, -1e12}}, {7}, true, 1, 1},
      {"1: a power beyond any integer gives 1", {1, {0, 1, 0, 10, -1e300}}, {7}, true, 1, 1},
      {"1: onto [2,4]", {1, {2, 4, 0, 10, 2}}, {5}, false, 1, 3},
      {"2: first step scales by ratio", {2, {3}}, {9, 1, 2, 3, 4, 5, 6}, true, 2, 3.5},
      {"2: later step does not", {2, {3}}, {1, 2, 3, 4, 5, 6}, false, 2, 5},
      {"2: window beyond the input", {2, {10}}, {1, 2, 3}, false, 1, 2},
      {"3: noise in [P0, P1)", {3, {2, 6}}, {10}, true, 1, 13},
      {"4: normalise", {4, {2, 6}}, {5}, true, 1, 0.75},
      {"5: first step, ratio 3", {5, {}}, {1, 2, 4, 8, 16}, true, 3, 14},
      {"5: index held at 0", {5, {}}, {4, 9}, true, 3, 5},
      {"5: one value", {5, {}}, {4}, true, 3, 0},
      {"5: later step", {5, {}}, {1, 2, 4, 8, 16}, false, 3, 8},
      {"6: last two", {6, {2}}, {1, 3, 5}, true, 1, 1},
      {"6: all", {6, {5}}, {1, 3, 5}, true, 1, 8.0 / 3.0},
      {"7: min of last two", {7, {2}}, {1, 3, 5}, true, 1, 3},
      {"7: min of all", {7, {9}}, {4, 1, 5}, true, 1, 1},
      {"8: max of last two", {8, {2}}, {9, 3, 5}, true, 1, 5},
      {"9: later step", {9, {2, 3}}, {1, 2, 3, 4, 5, 6}, false, 1, 2.5},
      {"9: too few values", {9, {2, 3}}, {1, 2, 3, 4}, false, 1, 0},
      {"9: overlapping means", {9, {2, 1}}, {1, 2, 3}, false, 1, 0.5},
      {"9: first step scales the period", {9, {2, 1}}, {1, 2, 3, 4, 5, 6}, true, 3, 2.5},
      {"10: power", {10, {2}}, {3}, true, 1, 9},
      {"10: root", {10, {0.5}}, {16}, true, 1, 4},
  };
  for (const auto& c : cases) {
    RingWindow s = window(c.input);
    EXPECT_DOUBLE_EQ(step_value(c.step, s, c.first, c.ratio, -1, noise), c.expected) << c.what;
  }
}

// The power step bit for bit as the boards compute it, on inputs whose last
// bit a libm with fused multiply-adds (glibc on most x86-64 processors)
// rounds the other way.
TEST(StepValue, PowerGivesTheBoardsResultBitForBit) {
  FixedNoise noise(0);
  struct PowerCase {
    double v, p, expected;
  };
  // Hexadecimal literals fix every bit of inputs and results. The cases take in a negative base
  // with an odd power and a fractional negative power.
  const PowerCase cases[] = {
      {0x1.3bcb51bd5ed8p+8, 6, 0x1.c304f63b382f8p+49},
      {0x1.5665e9a49cf08p+7, 5, 0x1.11eda31a05a8ep+37},
      {-0x1.9b9023ec901b8p+9, 9, -0x1.1ef6d40b05ecp+87},
      {0x1.3571524f641f6p+9, -0x1.74f0adb62015ap+1, 0x1.f931c7a62fd5cp-28},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ on purpose: EXPECT_DOUBLE_EQ allows a difference of four units in the last place
    // and would hide a last-bit change.
    EXPECT_EQ(step_value({10, {c.p}}, window({c.v}), true, 1, 0, noise), c.expected) << c.v;
  }
}

TEST(StepValue, UnknownIdentifierRepeatsThePreviousValue) {
  FixedNoise noise(0);
  RingWindow s = window({1, 2});
  // The known identifiers are 1 to 10; the 42 passed as previous value must come back.
  for (int id : {0, 11, -1}) EXPECT_EQ(step_value({id, {}}, s, false, 1, 42, noise), 42);
}

TEST(StepValue, UnevaluableStepsAreNotFinite) {
  FixedNoise noise(0);
  RingWindow s = window({1, 2, 3});
  // Steps report a zero divisor or an empty window through a result that is not finite, not
  // through an error; feature_pass tests for that and publishes nothing.
  EXPECT_FALSE(std::isfinite(step_value({4, {1, 1}}, s, true, 1, 0, noise)));   // zero divisor
  EXPECT_FALSE(std::isfinite(step_value({1, {0, 1, 5, 5, 3}}, s, true, 1, 0, noise)));
  EXPECT_FALSE(std::isfinite(step_value({2, {0}}, s, true, 1, 0, noise)));      // zero window
  EXPECT_FALSE(std::isfinite(step_value({6, {0}}, s, true, 1, 0, noise)));
  EXPECT_FALSE(std::isfinite(step_value({7, {0}}, s, true, 1, 0, noise)));
  EXPECT_FALSE(std::isfinite(step_value({9, {0, 1}}, s, false, 1, 0, noise)));  // zero average window
  EXPECT_FALSE(std::isfinite(step_value({9, {3, 0}}, s, false, 1, 0, noise)));  // period 0, n == aw
  EXPECT_FALSE(std::isfinite(step_value({10, {0.5}}, window({-4}), true, 1, 0, noise)));
}

TEST(AddNoise, StaysWithinTheOffsetRange) {
  TestSupport::ManualClock clock;
  ClockSeededNoise noise(clock);
  for (int i = 0; i < 200; ++i) {
    // The clock stands still unless moved, so without this step the 200 draws would be the same
    // one. The offset is at least -2 and below 3, hence 8 to under 13.
    clock.advance(std::chrono::nanoseconds(7919));
    double v = add_noise(10, -2, 3, noise);
    EXPECT_GE(v, 8);
    EXPECT_LT(v, 13);
  }
  // Reseeded from the clock at every draw: the same instant, the same draw.
  double a = noise.uniform01();
  double b = noise.uniform01();
  EXPECT_EQ(a, b);
}

// By default 10000 / 1000 × 1 gives a ratio and length of 10. value() takes the steps as valid, so
// pass none that make_user_data refuses.
UserDataDs channel(std::vector<FeatureStep> steps, int ai_feed_rate = 10000, int split = 1) {
  ChannelSettings ch{"c", 1, "C", 1000, 1, "loc", std::move(steps)};
  return make_user_data(ch, ai_feed_rate, split).value();
}

void feed(UserDataDs& r, std::vector<double> values) {
  r.ValueNew = values;
  r.ValueRaw.append_keep_last(values, static_cast<std::size_t>(r.ValueLen));
}

TEST(FeaturePass, StartZerosAreSeenByLaterSteps) {
  FixedNoise noise(0);
  UserDataDs r = channel({{4, {0, 1}}, {2, {10}}});  // ValueLen 10
  ASSERT_EQ(r.ValueLen, 10);
  feed(r, {1, 2, 3});
  EXPECT_EQ(feature_pass(r, noise), PassOutcome::Published);
  EXPECT_EQ(r.ValueRaw.size(), 3u);
  // The list began with ten zeros; after the pass it is as long as ValueRaw, 3, so two zeros
  // remain ahead of the new 3 and pull the mean to 1.
  EXPECT_EQ(r.CalcSteps[0].to_vector(), (std::vector<double>{0, 0, 3}));
  // mean(0, 0, 3); the last list keeps only its newest value, which is
  // all that is read of it.
  EXPECT_EQ(r.CalcSteps[1].to_vector(), (std::vector<double>{1}));
  EXPECT_EQ(r.ValueFe.back(), 1);
  feed(r, {4});
  EXPECT_EQ(feature_pass(r, noise), PassOutcome::Published);
  EXPECT_EQ(r.CalcSteps[0].to_vector(), (std::vector<double>{0, 0, 3, 4}));
  EXPECT_EQ(r.ValueFe.back(), 7.0 / 4.0);
}

TEST(FeaturePass, UnknownStepAfterAStepRepeatsItAndAloneGivesZero) {
  FixedNoise noise(0);
  UserDataDs after = channel({{4, {0, 2}}, {11, {}}});
  feed(after, {3});
  feature_pass(after, noise);
  EXPECT_EQ(after.ValueFe.back(), 1.5);
  UserDataDs alone = channel({{0, {}}});
  feed(alone, {3});
  feature_pass(alone, noise);
  EXPECT_EQ(alone.ValueFe.back(), 0);
}

TEST(FeaturePass, StepLessChannelPublishesTheMeanOfTheLatestMessage) {
  FixedNoise noise(0);
  UserDataDs r = channel({});
  feed(r, {1, 2});
  feature_pass(r, noise);
  feed(r, {10, 20, 30});
  feature_pass(r, noise);
  EXPECT_EQ(r.ValueFe.back(), 20);
  for (int i = 0; i < 10; ++i) {
    feed(r, {double(i)});
    feature_pass(r, noise);
  }
  EXPECT_EQ(r.ValueFe.size(), kShortHistory);
  UserDataDs stepped = channel({{2, {3}}});
  RawUserDataDs raw;
  feed(stepped, {4, 6});
  EXPECT_EQ(raw_pass(stepped, raw), PassOutcome::Published);
  EXPECT_EQ(raw.ValueFe.back(), 5);
}

TEST(FeaturePass, EmptyAndNonFiniteInputsLeaveThePublishedValue) {
  FixedNoise noise(0);
  UserDataDs zero_len = channel({{4, {0, 1}}}, 500);  // ratio 0: ValueLen 0
  ASSERT_EQ(zero_len.ValueLen, 0);
  // A length of 0 keeps nothing in ValueRaw, so the pass has no input although a message came.
  feed(zero_len, {1});
  EXPECT_EQ(feature_pass(zero_len, noise), PassOutcome::NoInput);
  EXPECT_TRUE(zero_len.ValueFe.empty());

  UserDataDs divide = channel({{4, {1, 1}}});
  feed(divide, {3});
  EXPECT_EQ(feature_pass(divide, noise), PassOutcome::NotFinite);
  EXPECT_TRUE(divide.ValueFe.empty());

  UserDataDs plain = channel({});
  RawUserDataDs raw;
  feed(plain, {2});
  feature_pass(plain, noise);
  raw_pass(plain, raw);
  feed(plain, {});
  EXPECT_EQ(feature_pass(plain, noise), PassOutcome::NoInput);
  EXPECT_EQ(plain.ValueFe.back(), 2);
  // The sum 2e308 is beyond the largest double, about 1.8e308; the 2 published before must stay.
  feed(plain, {1e308, 1e308});  // the mean overflows
  EXPECT_EQ(raw_pass(plain, raw), PassOutcome::NotFinite);
  EXPECT_EQ(raw.ValueFe.back(), 2);
}

TEST(UpdateLocations, CopiesTheNewestValueWhereTheNameIsHeld) {
  UserDataTable records;
  records["a"] = channel({});
  records["b"] = channel({});
  records["a"].ValueFe.push_keep_last(4, 5);
  RedisInfoTable locations{{"l1", {{"a", 0}, {"b", 0}}}, {"l2", {{"a", 0}}}};
  int sets = 0;
  // Called once for each location written: a in l1 and l2 makes 2, b has nothing to copy.
  update_locations(records, locations, [&](const std::string&, double) { ++sets; });
  EXPECT_EQ(locations["l1"]["a"], 4);
  EXPECT_EQ(locations["l2"]["a"], 4);
  EXPECT_EQ(locations["l1"]["b"], 0);  // no value yet
  EXPECT_EQ(sets, 2);
}

}  // namespace
}  // namespace Featrix
