// The library's banded DTW over value and time, the length options, the
// running statistics: hand goldens, the sentinel cap, and agreement with
// an independent textbook DTW over random walks.
#include <gtest/gtest.h>

#include <random>

#include "Dtw.h"
#include "RunningStats.h"
#include "TextbookDtw.h"

namespace {

using namespace Analyra::Signature;
using V = std::vector<float>;

TEST(SignatureDtw, HandGoldens) {
  struct Case {
    const char* name;
    V a, b;
    int r;
    float feed, expected;
  } cases[] = {
      {"diagonal, no time term", {0, 0}, {3, 4}, 3, 1.0f, 7.0f},
      {"time term only", {0}, {0, 0}, 3, 1.0f, 1.0f},
      // The band widens to |n - m| = 4: with r = 3 alone the end cell stays out of reach.
      {"band widens to the length gap", {0, 0, 0, 0, 0}, {0}, 3, 1.0f, 10.0f},
      {"one extra sample", {1, 1, 1}, {1, 1, 1, 1}, 3, 1.0f, 1.0f},
      {"identical", {1.5f, -2, 7, 3}, {1.5f, -2, 7, 3}, 3, 1.0f, 0.0f},
      {"half-second time term", {0}, {0, 0}, 6, 0.5f, 0.5f},
      {"empty against empty", {}, {}, 3, 1.0f, 0.0f},
      {"empty against one", {}, {1}, 3, 1.0f, kCellSentinel},
      // A path dearer than the sentinel is cut short through a border cell
      // at 999999 (here D[2][0], then one time step and the zero diagonal):
      // the true distance is over 1e7; the stored statistics saw this cap.
      {"sentinel caps dear paths", {1e7f, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 3, 1.0f, 1000000.0f},
      {"longer than the table", V(51, 0.0f), {0}, 3, 1.0f, kCellSentinel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dtw(c.a, c.b, c.r, c.feed), c.expected);
    EXPECT_EQ(dtw(c.b, c.a, c.r, c.feed), c.expected);
  }
}

TEST(SignatureDtw, LengthOptionsPickTheirStretch) {
  const V sig{0, 1, 2};
  const V late{9, 0, 1, 2}, early{0, 1, 2, 9};
  EXPECT_EQ(clusterDTWOption(sig, late, 3, 1.0f, E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3), 0.0f);
  EXPECT_GT(clusterDTWOption(sig, late, 3, 1.0f, E_RC_REMOVE_FROM_LAST_VALUE_OPTION2), 0.0f);
  EXPECT_EQ(clusterDTWOption(early, sig, 3, 1.0f, E_RC_REMOVE_FROM_LAST_VALUE_OPTION2), 0.0f);
  EXPECT_GT(clusterDTWOption(early, sig, 3, 1.0f, E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3), 0.0f);
  EXPECT_EQ(clusterDTWOption(sig, late, 3, 1.0f, E_RC_DIFFERENT_PEIOD_OPTION1), dtw(sig, late, 3, 1.0f));
}

TEST(SignatureDtw, SamplesPerSecondComeFromFloat) {
  struct Case {
    float feed;
    int expected;
  } cases[] = {{0.1f, 10}, {0.2f, 5}, {1.0f, 1}, {0.25f, 4}, {0.4f, 2}, {0.5f, 2}, {2.0f, 0}, {0.0f, 0}};
  for (const auto& c : cases) EXPECT_EQ(samplesPerSecond(c.feed), c.expected) << c.feed;
  // The same quotient in double would give 9 and 4.
  EXPECT_EQ(static_cast<int>(1.0 / static_cast<double>(0.1f)), 9);
}

TEST(SignatureDtw, RunningStatistics) {
  EXPECT_EQ(runningMean(6.0f, 3.0f, 2), 4.5f);
  EXPECT_EQ(recursiveSTD(4.5f, 6.0f, 2, 0.0f), 2.1213202f);
  EXPECT_EQ(recursiveSTD(3.375f, 0.0f, 4, 2.1213202f), 2.8394542f);
  // A window of 1 (a type of count 0) must not divide by zero.
  EXPECT_EQ(recursiveSTD(1.0f, 5.0f, 1, 3.0f), 0.0f);
  EXPECT_EQ(recursiveSTD(1.0f, 5.0f, 0, 3.0f), 0.0f);
}

V randomWalk(std::mt19937& rng, std::size_t n) {
  std::normal_distribution<float> step(0.0f, 1.0f);
  V v(n);
  float x = 0.0f;
  for (auto& e : v) e = x += step(rng);
  return v;
}

TEST(SignatureDtw, AgreesWithTextbookDtw) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> shortLen(1, 30), anyLen(1, 50);
  // Feed 100 ms: r = 30 covers the whole table for lengths up to 30.
  for (int k = 0; k < 300; ++k) {
    const V a = randomWalk(rng, static_cast<std::size_t>(shortLen(rng)));
    const V b = randomWalk(rng, static_cast<std::size_t>(shortLen(rng)));
    const double expected = SignatureOracle::textbookDtw(a, b, 0.1);
    EXPECT_NEAR(dtw(a, b, 30, 0.1f), expected, 1e-5 * std::max(1.0, expected)) << a.size() << "x" << b.size();
  }
  // Any length with the band: the oracle restricted to the same band.
  for (int k = 0; k < 300; ++k) {
    const V a = randomWalk(rng, static_cast<std::size_t>(anyLen(rng)));
    const V b = randomWalk(rng, static_cast<std::size_t>(anyLen(rng)));
    for (const auto& [r, feed] : {std::pair{3, 1.0f}, std::pair{12, 0.25f}}) {
      const int band = std::max(r, std::abs(static_cast<int>(a.size()) - static_cast<int>(b.size())));
      const double expected = SignatureOracle::textbookDtw(a, b, feed, band);
      ASSERT_LT(expected, 999999.0);
      EXPECT_NEAR(dtw(a, b, r, feed), expected, 1e-5 * std::max(1.0, expected)) << a.size() << "x" << b.size();
    }
  }
}

}  // namespace
