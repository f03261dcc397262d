// The memo of a window's text gives the text of the values themselves,
// whatever the window went through since the line before.
#include "WindowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Logging_Core/TextForm.h"

namespace Featrix {
namespace {

std::string reference_text(const RingWindow& window) {
  std::string out;
  Logger::append_operand(out, window.to_vector());
  return out;
}

std::string memo_text(WindowTextMemo& memo, const RingWindow& window) {
  std::string out = "x";
  memo.append(out, window);
  return out.substr(1);
}

// Values that look alike to == but not in text (0 and -0), texts of
// several lengths, and runs of repeats that make many places look like the
// window's start.
double pick(std::mt19937_64& engine) {
  static const double kOdd[] = {0.0,
                                -0.0,
                                1.0,
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::denorm_min(),
                                1e21,
                                0.1 + 0.2};
  std::uniform_int_distribution<int> kind(0, 9);
  switch (kind(engine)) {
    case 0:
    case 1:
      return kOdd[std::uniform_int_distribution<int>(0, 7)(engine)];
    case 2:
      return 0.0;
    default:
      return std::uniform_real_distribution<double>(-1e4, 1e4)(engine);
  }
}

TEST(WindowTextMemo, EveryLineIsTheTextOfTheWindowsValues) {
  std::mt19937_64 engine(20261217);
  for (std::size_t capacity : {1u, 2u, 5u, 50u, 300u}) {
    RingWindow window(capacity);
    WindowTextMemo memo;
    for (int step = 0; step < 4000; ++step) {
      switch (std::uniform_int_distribution<int>(0, 19)(engine)) {
        case 0:
          window.fill_zeros(std::uniform_int_distribution<std::size_t>(0, capacity)(engine));
          break;
        case 1:
          window.clear();
          break;
        case 2:
          window.drop_front(std::uniform_int_distribution<std::size_t>(0, 3)(engine));
          break;
        case 3: {
          std::vector<double> burst(std::uniform_int_distribution<std::size_t>(0, 12)(engine));
          for (double& v : burst) v = pick(engine);
          window.append_keep_last(burst, capacity);
          break;
        }
        default:
          window.push_keep_last(pick(engine), capacity);
      }
      ASSERT_EQ(memo_text(memo, window), reference_text(window))
          << "capacity " << capacity << ", step " << step;
    }
  }
}

TEST(WindowTextMemo, ZeroAndMinusZeroKeepTheirOwnText) {
  RingWindow window(2);
  WindowTextMemo memo;
  window.push_keep_last(0.0, 2);
  window.push_keep_last(1.0, 2);
  EXPECT_EQ(memo_text(memo, window), "[0 1]");
  window.clear();
  window.push_keep_last(-0.0, 2);
  window.push_keep_last(1.0, 2);
  EXPECT_EQ(memo_text(memo, window), "[-0 1]");
}

TEST(WindowTextMemo, RepeatsAndLongWindowsAreStillTheirValuesText) {
  // Zeros with a value moving through them: every place of the last window
  // starts like the new one, more than are tried.
  RingWindow window(64);
  WindowTextMemo memo;
  window.fill_zeros(64);
  for (int step = 0; step < 100; ++step) {
    std::vector<double> burst(kMostShiftsTried + 3, 0.0);
    burst.back() = step + 0.5;
    window.append_keep_last(burst, 64);
    ASSERT_EQ(memo_text(memo, window), reference_text(window)) << step;
  }
  // A window beyond the memo's bound, then one within it again.
  RingWindow longer(kMostMemoValues + 1);
  for (std::size_t i = 0; i <= kMostMemoValues; ++i) longer.push_keep_last(i * 0.25, longer.capacity());
  EXPECT_EQ(memo_text(memo, longer), reference_text(longer));
  longer.drop_front(2);
  EXPECT_EQ(memo_text(memo, longer), reference_text(longer));
  EXPECT_EQ(memo_text(memo, window), reference_text(window));
}

}  // namespace
}  // namespace Featrix
