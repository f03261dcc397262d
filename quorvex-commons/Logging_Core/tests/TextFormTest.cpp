/*
 * Pins the text that values take in a log line. Operand joining and float formatting are first
 * compared with literal strings, including special values and both sides of the switch to exponent
 * form. A seeded sweep then compares the plain form with std::to_chars, once per float width.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Logging_Core/TextForm.h"

namespace {

using Logger::float_text;
using Logger::join_operands;

TEST(TextForm, PrintLineJoinsWithOneBlankAndTrimsNothing) {
  EXPECT_EQ(join_operands(), "");
  // The first operand's own trailing blank stays and the joining blank follows it, hence two.
  EXPECT_EQ(join_operands("Logging directory: ", std::string("data/logs/x")),
            "Logging directory:  data/logs/x");
  EXPECT_EQ(join_operands("a", 'b', std::string_view("c")), "a b c");
  // std::uint8_t is normally a character type, yet 7 must come out as a number, while the char 'b'
  // above stays a letter.
  EXPECT_EQ(join_operands("n=", -3, 42u, std::int64_t{-9000000000}, std::uint8_t{7}),
            "n= -3 42 -9000000000 7");
  EXPECT_EQ(join_operands(true, false), "true false");
  EXPECT_EQ(join_operands(2.5, 1e-05, 1e21, 0.1f), "2.5 1e-05 1e+21 0.1");
  EXPECT_EQ(join_operands(std::vector<int>{1, 2, 3}, std::vector<bool>{true}, std::array<double, 2>{0.5, 3}),
            "[1 2 3] [true] [0.5 3]");
  EXPECT_EQ(join_operands(Support::Error::failure("boom"), Support::Status::success()), "boom <nil>");
  // The null needs a typed variable so that it arrives as a C string.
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

// In plain range the text is what the shortest fixed conversion gives, for
// seeded random bits of both widths and for the values at the range's ends.
template <class F, class Bits>
std::string shortest_fixed(F value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, static_cast<std::size_t>(end - buffer));
}

template <class F, class Bits>
void expect_plain_range_is_shortest_fixed(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<F> values = {F(0.0001), std::nextafter(F(0.0001), F(0)), std::nextafter(F(0.0001), F(1)),
                           std::nextafter(F(1e6), F(0)), F(999999.5), F(100000), F(1), F(10), F(0.5)};
  for (int i = 0; i < 200000; ++i) {
    // The cast keeps the low 32 bits for float. Raw bits can also form NaN, infinity or huge
    // values, which the next line drops.
    const F v = std::bit_cast<F>(static_cast<Bits>(rng()));
    if (std::isfinite(v) && std::fabs(v) >= F(0.0001) && std::fabs(v) < F(1e6)) values.push_back(v);
    // Values spread over the range's decades, not only its small end.
    const F spread = static_cast<F>(std::ldexp(static_cast<double>(rng() % 1000000) / 1e6 + 1, static_cast<int>(rng() % 33) - 13));
    // A factor in [1, 2) times 2^-13 to 2^19 runs from about 0.000122 to just under 1048576, so a
    // few values pass 1e6.
    values.push_back(spread);
  }
  for (F v : values) {
    for (F s : {v, -v}) {
      const std::string text = float_text(s);
      // Values beyond the plain range end here; the table above checks which form is chosen.
      if (text.find('e') != std::string::npos) continue;
      // The extra parentheses keep the template's comma from splitting the macro's arguments.
      ASSERT_EQ(text, (shortest_fixed<F, Bits>(s))) << static_cast<double>(s);
    }
  }
}

TEST(TextForm, ThePlainFormIsTheShortestFixedConversion) {
  expect_plain_range_is_shortest_fixed<double, std::uint64_t>(1);
  expect_plain_range_is_shortest_fixed<float, std::uint32_t>(2);
  // Appending keeps what the string holds and adds no separator, so 2.5 and 1e-05 run together as
  // 2.51e-05.
  std::string out = "x=";
  Logger::append_float(out, 2.5);
  Logger::append_float(out, 1e-05f);
  EXPECT_EQ(out, "x=2.51e-05");
}

}  // namespace
