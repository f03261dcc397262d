/*
 * Pins down the texts the number formatters produce for JSON. Tables of values and expected texts
 * fix the switch between plain and exponent notation, the sign of zero and the shortest digits at
 * double and at float precision. Further tests cover refused non-finite values, the integer limits
 * and a seeded random round trip. The floating-point formatters return a result to be checked with
 * ok() before its value is read; the integer ones return the text directly.
 */
#include "Support_Core/JsonNumber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using Support::format_double;
using Support::format_fixed_shortest;
using Support::format_float;

namespace {

template <class F>
struct NumberCase {
  F value;
  const char* text;
};

// Plain notation runs from 1e-6 up to, but not including, 1e21. 9007199254740993 is 2^53 + 1,
// which no double holds, so the literal is already rounded to ...992 before it is formatted.
TEST(FormatDouble, GoldenTexts) {
  const NumberCase<double> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {5.0, "5"},
      {-5.0, "-5"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      // Lower edge of the plain range.
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-1.5e-10, "-1.5e-10"},
      // Upper edge: shortest digits padded with zeros, never the exact
      // binary expansion.
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    auto text = format_double(c.value);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(text.value(), c.text);
  }
}

// The digits must be the shortest for a float, not for the value widened to double: 0.1f would
// then come out as 0.10000000149011612.
TEST(FormatFloat, GoldenTextsAtFloatPrecision) {
  const NumberCase<float> cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {16777217.0f, "16777216"},  // not representable: rounds to 2^24
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.4e-45f, "1e-45"},
  };
  for (const auto& c : cases) {
    auto text = format_float(c.value);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(text.value(), c.text);
  }
}

// No exponent even where format_double uses one, and zeros after the shortest digits: the double
// nearest 1e23 is really 99999999999999991611392.
TEST(FormatFixedShortest, PlainAtAnyMagnitude) {
  const NumberCase<double> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto text = format_fixed_shortest(c.value);
    ASSERT_TRUE(text.ok()) << c.text;
    EXPECT_EQ(text.value(), c.text);
  }
  // The smallest positive double: its single digit stands at decimal place 324, after 323 zeros.
  auto tiny = format_fixed_shortest(5e-324);
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny.value(), "0." + std::string(323, '0') + "5");
}

TEST(FormatNumbers, NonFiniteRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {nan, inf, -inf}) {
    EXPECT_FALSE(format_double(v).ok()) << v;
    EXPECT_FALSE(format_fixed_shortest(v).ok()) << v;
    // The cast to float keeps NaN and both infinities, so one list serves all three formatters.
    EXPECT_FALSE(format_float(static_cast<float>(v)).ok()) << v;
  }
  EXPECT_EQ(format_double(nan).error().text, "JSON cannot hold the number NaN");
  EXPECT_EQ(format_double(-inf).error().text, "JSON cannot hold the number -Inf");
}

TEST(FormatNumbers, IntegersExact) {
  EXPECT_EQ(Support::format_int64(0), "0");
  EXPECT_EQ(Support::format_int64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Support::format_int64(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(Support::format_uint64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

// Random bit patterns over the whole range: every text must read back as
// the same value at its own precision.
TEST(FormatNumbers, RandomValuesReadBackExactly) {
  // The fixed seed makes each run draw the same values, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // An exponent field of all ones means infinity or NaN, which the formatters refuse; about 1
    // double pattern in 2048 has it.
    if (std::isfinite(d)) {
      auto text = format_double(d);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(std::strtod(text.value().c_str(), nullptr), d) << text.value();
      auto fixed = format_fixed_shortest(d);
      ASSERT_TRUE(fixed.ok());
      EXPECT_EQ(std::strtod(fixed.value().c_str(), nullptr), d) << fixed.value();
      ++checked;
    }
    // Bits 17 to 48 of the same draw serve as the float's pattern.
    const auto bits32 = static_cast<std::uint32_t>(bits >> 17);
    float f;
    std::memcpy(&f, &bits32, sizeof f);
    if (std::isfinite(f)) {
      auto text = format_float(f);
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(std::strtof(text.value().c_str(), nullptr), f) << text.value();
    }
  }
  // About 19990 of the 20000 draws should be finite; far fewer would mean the loop tested too
  // little.
  EXPECT_GT(checked, 19000);
}

}  // namespace
