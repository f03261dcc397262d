#include "Logging_Core/LineBound.h"

#include <gtest/gtest.h>

namespace Logger {
namespace {

using namespace std::chrono_literals;

TEST(LineBound, AtMostTheBoundInAWindowThenTheCountOfTheRestOnce) {
  LineBound bound(3, 60s);
  const auto t0 = std::chrono::steady_clock::time_point(1h);
  EXPECT_EQ(bound.take_ended(t0), 0u);
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += bound.admit(t0 + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(written, 3);
  // The window runs from its first line: not ended a moment before.
  EXPECT_EQ(bound.take_ended(t0 + 59s), 0u);
  EXPECT_EQ(bound.take_ended(t0 + 60s), 997u);
  EXPECT_EQ(bound.take_ended(t0 + 60s), 0u);
  // A new window from the next line on.
  EXPECT_TRUE(bound.admit(t0 + 90s));
  EXPECT_TRUE(bound.admit(t0 + 91s));
  EXPECT_TRUE(bound.admit(t0 + 149s));
  EXPECT_FALSE(bound.admit(t0 + 149s));
  EXPECT_EQ(bound.take_ended(t0 + 149s), 0u);
  // A task that ends says what its window left out so far.
  EXPECT_EQ(bound.take_all(), 1u);
  EXPECT_EQ(bound.take_all(), 0u);
  EXPECT_EQ(bound.take_ended(t0 + 1h), 0u);
}

}  // namespace
}  // namespace Logger
