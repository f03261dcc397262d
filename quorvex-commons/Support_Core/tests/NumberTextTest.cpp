// Number texts: the six- and three-decimal forms and the strict float parse.
#include "Support_Core/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using Support::format_e;
using Support::format_f;
using Support::format_f3;
using Support::parse_f32;

TEST(NumberText, SixDecimalAndExponentForms) {
  // Below half of the last decimal place, so it rounds to zero and is still written in fixed form,
  // not with an exponent.
  EXPECT_EQ(format_f(0.0000004f), "0.000000");
  EXPECT_EQ(format_f(-2.5f), "-2.500000");
  // Has to be formatted as a double: floats of this size are 128 apart and could not hold the
  // final 3.
  EXPECT_EQ(format_f(1734000003.0), "1734000003.000000");
  EXPECT_EQ(format_f(std::nanf("")), "NaN");
  EXPECT_EQ(format_f(std::numeric_limits<float>::infinity()), "+Inf");
  EXPECT_EQ(format_f(-std::numeric_limits<float>::infinity()), "-Inf");
  EXPECT_EQ(format_e(1.23456e-9), "1.234560e-09");
  EXPECT_EQ(format_f3(2.6457513), "2.646");
  // Rounds to three places and keeps the trailing zeros.
  EXPECT_EQ(format_f3(-0.0999999642372), "-0.100");
  EXPECT_EQ(format_f3(std::nan("")), "NaN");
}

TEST(NumberText, ParseRoundsStraightToFloatAndRefusesLeftovers) {
  // 0.1 + half an ulp of float read through double would round twice.
  EXPECT_EQ(parse_f32("2.5").value(), 2.5f);
  EXPECT_EQ(parse_f32("0.000000").value(), 0.0f);
  EXPECT_EQ(parse_f32("-2.500000").value(), -2.5f);
  EXPECT_EQ(parse_f32("1.00000005960464477539062").value(), 1.0f);  // exact tie: to even
  // Lies just above the midpoint between 1 and the next float. Read as a double first, it would
  // land exactly on that midpoint and then round down to 1.
  EXPECT_EQ(parse_f32("1.0000000596046447753906250001").value(), std::nextafter(1.0f, 2.0f));
  EXPECT_TRUE(std::isinf(parse_f32("+Inf").value()));
  EXPECT_LT(parse_f32("-Inf").value(), 0.0f);
  EXPECT_TRUE(std::isnan(parse_f32("NaN").value()));
  // A valid start is not enough, as in "1.5x", and neither is a leading blank. 1e39 is beyond the
  // largest float, about 3.4e38, and is refused rather than turned into infinity, although the
  // spelled-out "+Inf" is accepted.
  for (const char* bad : {"", "abc", "1.5x", " 1", "+", "+-1", "1e39", "-1e39"}) {
    EXPECT_FALSE(parse_f32(bad).ok()) << bad;
  }
}

// Runs each text through both parse_f64 and parse_i64. Unlike parse_f32, parse_f64 refuses every
// spelling of NaN and infinity listed here.
TEST(NumberText, OutsideNumbersAreFiniteAndWhole) {
  struct Case {
    const char* text;
    bool f64_ok;
    double f64;
    bool i64_ok;
    std::int64_t i64;
  };
  // The integer parse goes by spelling, not value: 1e3 is whole but refused. As doubles,
  // 9223372036854775807 and 9223372036854775808 are the same number, so only the integer column
  // tells them apart.
  const Case cases[] = {
      {"12.5", true, 12.5, false, 0},
      {"-3", true, -3.0, true, -3},
      {"+7", true, 7.0, true, 7},
      {"1e3", true, 1000.0, false, 0},
      {".5", true, 0.5, false, 0},
      {"0", true, 0.0, true, 0},
      {"9223372036854775807", true, 9223372036854775807.0, true, INT64_MAX},
      {"-9223372036854775808", true, -9223372036854775808.0, true, INT64_MIN},
      {"9223372036854775808", true, 9223372036854775808.0, false, 0},
      {"1e308", true, 1e308, false, 0},
      {"1e309", false, 0, false, 0},
      {"-1e309", false, 0, false, 0},
      {"nan", false, 0, false, 0},
      {"NaN", false, 0, false, 0},
      {"-nan", false, 0, false, 0},
      {"inf", false, 0, false, 0},
      {"+Inf", false, 0, false, 0},
      {"-infinity", false, 0, false, 0},
      {"", false, 0, false, 0},
      {" 1", false, 0, false, 0},
      {"1 ", false, 0, false, 0},
      {"1\n", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"+-1", false, 0, false, 0},
      {"--1", false, 0, false, 0},
      {"+", false, 0, false, 0},
      {"-", false, 0, false, 0},
      {"1,5", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    const auto f = Support::parse_f64(c.text);
    EXPECT_EQ(f.ok(), c.f64_ok) << '"' << c.text << '"';
    // Values are compared only where success was both expected and reached; a mismatch has already
    // been recorded above, and the loop goes on to the next row.
    if (f.ok() && c.f64_ok) {
      EXPECT_EQ(f.value(), c.f64) << c.text;
    }
    const auto i = Support::parse_i64(c.text);
    EXPECT_EQ(i.ok(), c.i64_ok) << '"' << c.text << '"';
    if (i.ok() && c.i64_ok) {
      EXPECT_EQ(i.value(), c.i64) << c.text;
    }
  }
  // Well-formed numbers that are too large have a message of their own.
  EXPECT_EQ(Support::parse_f64("1e999").error().text, "value out of range of a 64-bit float");
  EXPECT_EQ(Support::parse_i64("99999999999999999999").error().text, "value out of range of a 64-bit integer");
}

}  // namespace
