// Inference: the published bands of a run with the fall-back model, plain
// and bounded, computed by hand in 32-bit floats; the limit rules; the
// absolute half-width.
#include <gtest/gtest.h>

#include <cmath>

#include "Inference.h"
#include "Tables.h"

namespace {

using namespace Cognira;

struct Triple {
  float U, R, L;
  bool operator==(const Triple& o) const { return U == o.U && R == o.R && L == o.L; }
};
std::ostream& operator<<(std::ostream& os, const Triple& t) {
  return os << "(" << t.U << ", " << t.R << ", " << t.L << ")";
}

// The bands published from cycle 1 on for one channel in one group.
std::vector<Triple> run(double g0, double g1, double sigma, const std::vector<float>& samples,
                        const Matrix* limits = nullptr) {
  Settings s;
  s.SplitCounter = 1;
  s.Channels.push_back({"flow", 1, "h:1", "h:1", g0, g1, sigma, 5});
  RunTables t = build_tables(s, RunMode{});
  Inferencer inf(t, {Matrix{{1}}});
  std::vector<Triple> out;
  std::vector<Vector> grouped, prev;
  for (std::size_t c = 0; c < samples.size(); ++c) {
    prev = c == 0 ? std::vector<Vector>{{samples[0]}} : grouped;
    grouped = {{samples[c]}};
    if (c == 0) {
      inf.start(grouped);
      continue;
    }
    inf.bands(static_cast<int>(c), grouped, prev, limits);
    out.push_back({inf.upper()[0][0], grouped[0][0], inf.lower()[0][0]});
    inf.update(grouped);
  }
  return out;
}

TEST(Inference, FallBackModelGolden) {
  EXPECT_EQ(run(0.5, 0.5, 2, {10, 11, 13, 12, 12}),
            (std::vector<Triple>{{10, 11, 10},
                                 {13.207107f, 13, 10.792893f},
                                 {14.362372f, 12, 11.637628f},
                                 {15.186011f, 12, 12.813989f}}));
}

// Gains whose complements are not exact in 32 bits: the statistics follow
// the written operation order (values from a separate 32-bit emulation).
TEST(Inference, InexactGainsGolden) {
  EXPECT_EQ(run(0.9, 0.4, 4, {10.6f, 10.6f, 12.9f, 12.6f, 10.9f, 12.9f, 11.6f}),
            (std::vector<Triple>{{10.6000004f, 10.6000004f, 10.6000004f},
                                 {10.6000004f, 12.8999996f, 10.6000004f},
                                 {18.3667297f, 12.6000004f, 7.4332695f},
                                 {19.309042f, 10.8999996f, 10.4909573f},
                                 {20.4187775f, 12.8999996f, 0.781224251f},
                                 {20.9179726f, 11.6000004f, 1.48202419f}}));
}

TEST(Inference, BoundedGolden) {
  Matrix limits{{12.5f, 11}};
  EXPECT_EQ(run(0.5, 0.5, 2, {10, 11, 13, 12, 12}, &limits),
            (std::vector<Triple>{{11.015f, 11, 11},
                                 {12.5f, 13, 11},
                                 {12.5f, 12, 11.637628f},
                                 {12.5f, 12, 12.485f}}));
}

TEST(Inference, ZeroWidthAndNeverInvertedBands) {
  for (const Triple& b : run(1, 0, 2, {10, 11, 13, 12, 12})) EXPECT_EQ(b.U, b.L);
  // Mean gain 0: the mean is the last error; a negative one would invert
  // the band (13, 12, 15 on the fourth publication); its width is kept.
  auto bands = run(0, 0, 2, {10, 11, 13, 12, 12});
  ASSERT_EQ(bands.size(), 4u);
  EXPECT_EQ(bands[3], (Triple{15, 12, 13}));
  for (const Triple& b : bands) EXPECT_GE(b.U, b.L);
}

TEST(Inference, LimitRuleTable) {
  struct Case {
    float u, l, U, L;
  };
  // 1 % of the span in 32 bits: 0.01f × 10 rounds to 0.099999994.
  const float one_percent = 0.01f * 10.0f;
  for (const Case& c : {Case{12, 11, 10, 10.0f - one_percent}, {-1, -2, one_percent, 0}, {5, 4, 5, 4},
                        // On a limit: the comparisons are strict.
                        {12, 10, 10, 10}, {0, -1, 0, 0}}) {
    float u = c.u, l = c.l;
    Inferencer::clamp(10, 0, u, l);
    EXPECT_EQ(u, c.U) << c.u;
    EXPECT_EQ(l, c.L) << c.l;
  }
}

// Limits the wrong way round (a hand-made file) show the order of the rules:
// the lower bound is first drawn under Umax, then raised to Lmin.
TEST(Inference, LimitRulesApplyInTheirOrder) {
  float u = 5, l = 4;
  Inferencer::clamp(0, 10, u, l);
  EXPECT_EQ(u, 10.0f + 0.01f * -10.0f);
  EXPECT_EQ(l, 10.0f);
}

TEST(Inference, InterleavedGroupsUseTheirOwnChannelLimits) {
  Settings s;
  s.SplitCounter = 1;
  s.Channels = {{"pump", 1, "h:1", "h:1", 0.5, 0.5, 2, 5},
                {"fan", 2, "h:1", "h:1", 0.5, 0.5, 2, 5},
                {"valve", 1, "h:1", "h:1", 0.5, 0.5, 2, 5}};
  RunTables t = build_tables(s, RunMode{});
  Inferencer inf(t, {Matrix{{1, 0}, {0, 1}}, Matrix{{1}}});
  std::vector<Vector> grouped{{5, 50}, {500}};
  inf.start(grouped);
  Matrix limits{{1, 0}, {1000, 900}, {100, 90}};  // by channel index: pump, fan, valve
  inf.bands(1, grouped, grouped, &limits);
  EXPECT_EQ(inf.upper()[0], (Vector{1, 90.1f}));   // pump, valve
  EXPECT_EQ(inf.upper()[1], (Vector{901}));        // fan
}

// Readings at the top of the accepted range, a jump from one end to the
// other: the squared error passes the 32-bit range. That cycle's update is
// dropped, so the statistics stay finite and the bands come back to the
// readings; today's fault was a variance of +Inf for ever.
TEST(Inference, AnUpdateThatWouldNotBeFiniteIsDropped) {
  Settings s;
  s.SplitCounter = 1;
  s.Channels.push_back({"flow", 1, "h:1", "h:1", 1, 0.5, 2, 5});  // the mean stays 0
  RunTables t = build_tables(s, RunMode{});
  Inferencer inf(t, {Matrix{{1}}});
  const float top = 1.8e19f;
  const std::vector<float> samples{10, 10, top, -top, 10, 10, 10, 10, 10, 10};
  std::vector<Vector> grouped{{samples[0]}}, prev = grouped;
  inf.start(grouped);
  std::vector<bool> dropped;
  for (std::size_t c = 1; c < samples.size(); ++c) {
    prev = grouped;
    grouped = {{samples[c]}};
    inf.bands(static_cast<int>(c), grouped, prev, nullptr);
    inf.update(grouped);
    dropped.push_back(inf.dropped()[0][0]);
    EXPECT_TRUE(std::isfinite(inf.error_var()[0][0])) << c;
    EXPECT_TRUE(std::isfinite(inf.layer1()[0][0])) << c;
  }
  EXPECT_EQ(std::count(dropped.begin(), dropped.end(), true), 1);
  inf.bands(static_cast<int>(samples.size()), grouped, grouped, nullptr);
  EXPECT_TRUE(std::isfinite(inf.upper()[0][0]));
  EXPECT_TRUE(std::isfinite(inf.lower()[0][0]));
}

// A held channel (stale) keeps its whole state; a group held whole keeps
// its window too, so the first fresh cycle goes on where the last one left.
TEST(Inference, HeldChannelsKeepTheirState) {
  Settings s;
  s.SplitCounter = 2;
  s.Channels = {{"a", 1, "h:1", "h:1", 0.5, 0.5, 2, 5}, {"b", 1, "h:1", "h:1", 0.5, 0.5, 2, 5}};
  RunTables t = build_tables(s, RunMode{});
  const Matrix model{{0.5f, 0}, {0, 0.5f}, {0.5f, 0}, {0, 0.5f}};
  auto cycle = [&](Inferencer& inf, int c, const std::vector<Vector>& now, const std::vector<Vector>& before,
                   const std::vector<std::vector<bool>>* hold) {
    inf.bands(c, now, before, nullptr, hold);
    inf.update(now, hold);
  };
  Inferencer held(t, {model}), plain(t, {model});
  std::vector<Vector> s0{{1, 2}}, s1{{2, 3}}, s2{{4, 1}}, s3{{3, 5}};
  held.start(s0);
  plain.start(s0);
  cycle(held, 1, s1, s0, nullptr);
  cycle(plain, 1, s1, s0, nullptr);
  // b held for one cycle: a moves on, b keeps its mean and variance.
  const std::vector<std::vector<bool>> b_only{{false, true}};
  const float a_centre = held.layer1()[0][0];
  const float b_mean = held.error_mean()[0][1], b_var = held.error_var()[0][1], b_centre = held.layer1()[0][1];
  cycle(held, 2, s2, s1, &b_only);
  EXPECT_EQ(held.error_mean()[0][1], b_mean);
  EXPECT_EQ(held.error_var()[0][1], b_var);
  EXPECT_EQ(held.layer1()[0][1], b_centre);
  EXPECT_NE(held.layer1()[0][0], a_centre);  // a moved on
  // Both held for three cycles: nothing moves, the window included.
  cycle(plain, 2, s2, s1, &b_only);
  const std::vector<std::vector<bool>> both{{true, true}};
  for (int c = 3; c < 6; ++c) cycle(held, c, s3, s2, &both);
  cycle(held, 6, s3, s2, nullptr);
  cycle(plain, 3, s3, s2, nullptr);
  EXPECT_EQ(held.layer1(), plain.layer1());
  EXPECT_EQ(held.error_mean(), plain.error_mean());
  EXPECT_EQ(held.error_var(), plain.error_var());
}

}  // namespace
