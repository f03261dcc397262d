#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Logging_Core/TextForm.h"

namespace {

using Logger::float_text;
using Logger::join_operands;

TEST(TextForm, PrintLineJoinsWithOneBlankAndTrimsNothing) {
  EXPECT_EQ(join_operands(), "");
  EXPECT_EQ(join_operands("Logging directory: ", std::string("data/logs/x")),
            "Logging directory:  data/logs/x");
  EXPECT_EQ(join_operands("a", 'b', std::string_view("c")), "a b c");
  EXPECT_EQ(join_operands("n=", -3, 42u, std::int64_t{-9000000000}, std::uint8_t{7}),
            "n= -3 42 -9000000000 7");
  EXPECT_EQ(join_operands(true, false), "true false");
  EXPECT_EQ(join_operands(2.5, 1e-05, 1e21, 0.1f), "2.5 1e-05 1e+21 0.1");
  EXPECT_EQ(join_operands(std::vector<int>{1, 2, 3}, std::vector<bool>{true}, std::array<double, 2>{0.5, 3}),
            "[1 2 3] [true] [0.5 3]");
  EXPECT_EQ(join_operands(Support::Error::failure("boom"), Support::Status::success()), "boom <nil>");
  const char* none = nullptr;
  EXPECT_EQ(join_operands(none), "<nil>");
}

TEST(TextForm, FloatsAreShortestRoundTripWithExponentOutsideMinus4To6) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-10, "1.5e-10"},
      {123456.0, "123456"},
      {123456789.0, "1.23456789e+08"},
      {1e6, "1e+06"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
  // A 32-bit float is shortest in its own precision.
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(float_text(3.4028235e38f), "3.4028235e+38");
}

}  // namespace
