#include "Logging_Core/Throttle.h"

#include <gtest/gtest.h>

namespace Logger {
namespace {

using namespace std::chrono_literals;

TEST(WarningThrottle, FirstAtOnceThenOncePerIntervalWithTheCountHeldBack) {
  WarningThrottle throttle(60s);
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  auto first = throttle.admit(t0);
  EXPECT_TRUE(first.write);
  EXPECT_EQ(first.suffix(), "");
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.admit(t0 + 59s).write);
  auto next = throttle.admit(t0 + 60s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.held_back, 1000u);
  EXPECT_EQ(next.suffix(), " (1000 more since the last such line)");
  // The interval runs from the line last written, and a quiet spell lets
  // the next occurrence through at once with nothing held back.
  EXPECT_FALSE(throttle.admit(t0 + 119s).write);
  auto later = throttle.admit(t0 + 1h);
  EXPECT_TRUE(later.write);
  EXPECT_EQ(later.held_back, 1u);
  EXPECT_TRUE(throttle.admit(t0 + 2h).write);
}

}  // namespace
}  // namespace Logger
