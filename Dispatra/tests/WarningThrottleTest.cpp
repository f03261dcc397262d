// The throttle of warnings that outside input can repeat at bus rate.
#include <gtest/gtest.h>

#include "WarningThrottle.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

TEST(WarningThrottle, OneLineAPeriodThenTheNumberHeldBack) {
  WarningThrottle t;
  const std::chrono::steady_clock::time_point start{1h};
  EXPECT_EQ(t.pass("refused", start), "refused");
  EXPECT_FALSE(t.pass("refused", start + 1s));
  EXPECT_FALSE(t.pass("refused", start + kWarningPeriod - 1ms));
  EXPECT_EQ(t.pass("refused again", start + kWarningPeriod),
            "refused again (2 more like it since the last such line)");
  EXPECT_EQ(t.pass("later", start + 3 * kWarningPeriod), "later");
}

}  // namespace
}  // namespace Dispatra
