// The digit count of the raw rescaling.
#include <gtest/gtest.h>

#include <cmath>

#include "NumberText.h"

namespace {

using Cognira::countDigitsString;

TEST(NumberText, DigitCountTable) {
  struct Case {
    float v;
    int digits;
  };
  // The sign does not count: 523.7 and -523.7 both give 3, the digits before the point. Below 1
  // decimals count: 0.05 gives 2.
  for (const Case& c : {Case{1, 1}, {-1, 1}, {0, 1}, {523.7f, 3}, {-523.7f, 3}, {0.05f, 2},
                        {0.105f, 2}, {0.5f, 1}, {3e10f, 11}, {1e-7f, 7}, {52000, 5}, {5, 1}}) {
    EXPECT_EQ(countDigitsString(c.v), c.digits) << c.v;
  }
}

}  // namespace
