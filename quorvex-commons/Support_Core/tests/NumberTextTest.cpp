// Number texts: the six- and three-decimal forms and the strict float parse.
#include "Support_Core/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Support::format_e;
using Support::format_f;
using Support::format_f3;
using Support::parse_f32;

TEST(NumberText, SixDecimalAndExponentForms) {
  EXPECT_EQ(format_f(0.0000004f), "0.000000");
  EXPECT_EQ(format_f(-2.5f), "-2.500000");
  EXPECT_EQ(format_f(1734000003.0), "1734000003.000000");
  EXPECT_EQ(format_f(std::nanf("")), "NaN");
  EXPECT_EQ(format_f(std::numeric_limits<float>::infinity()), "+Inf");
  EXPECT_EQ(format_f(-std::numeric_limits<float>::infinity()), "-Inf");
  EXPECT_EQ(format_e(1.23456e-9), "1.234560e-09");
  EXPECT_EQ(format_f3(2.6457513), "2.646");
  EXPECT_EQ(format_f3(-0.0999999642372), "-0.100");
  EXPECT_EQ(format_f3(std::nan("")), "NaN");
}

TEST(NumberText, ParseRoundsStraightToFloatAndRefusesLeftovers) {
  // 0.1 + half an ulp of float read through double would round twice.
  EXPECT_EQ(parse_f32("2.5").value(), 2.5f);
  EXPECT_EQ(parse_f32("0.000000").value(), 0.0f);
  EXPECT_EQ(parse_f32("-2.500000").value(), -2.5f);
  EXPECT_EQ(parse_f32("1.00000005960464477539062").value(), 1.0f);  // exact tie: to even
  EXPECT_EQ(parse_f32("1.0000000596046447753906250001").value(), std::nextafter(1.0f, 2.0f));
  EXPECT_TRUE(std::isinf(parse_f32("+Inf").value()));
  EXPECT_LT(parse_f32("-Inf").value(), 0.0f);
  EXPECT_TRUE(std::isnan(parse_f32("NaN").value()));
  for (const char* bad : {"", "abc", "1.5x", " 1", "+", "+-1", "1e39", "-1e39"}) {
    EXPECT_FALSE(parse_f32(bad).ok()) << bad;
  }
}

}  // namespace
