// The one-walk reading of band messages gives what the tree reader gives:
// the same bands, the same drops, the same refusals.
#include "PlainBands.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Readers.h"

namespace Dispatra {
namespace {

// Keys and numbers the walk must take as the tree does, and ones it must
// leave to the tree: escapes, other letters, nulls, numbers beyond 64 bits
// or beyond a float, and text that is no JSON number.
const char* const kPlainKeys[] = {"1", "2", "pump_a", "pump_b", "c\\u0031", "\xc3\xa7", "", "a b"};
// The first six entries are the exact names, the only ones a plain message draws from. The last
// two are a lower-case name and an unknown one.
const char* const kPlainFields[] = {"U", "R", "L", "U", "R", "L", "u", "X"};
// The values sit on both sides of the limits: 3.4e38 fits a float and 3.5e38 does not, 1e400 is
// beyond even a double, and 9223372036854775807 is the largest signed 64-bit integer, followed by
// that number plus one.
const char* const kPlainNumbers[] = {"0", "-0", "1", "-1", "0.5", "1e5", "1E+2", "-2.5e-3", "3.4e38",
                                "3.5e38", "1e400", "1e-400", "1e-310", "123456789012345678901234",
                                "9223372036854775807", "9223372036854775808",
                                "-9223372036854775808", "01", "1.", ".5", "+1", "-", "null",
                                "\"1\""};

// Builds random band messages from a fixed seed, so a failure repeats on the same standard
// library; the distributions may draw differently on another. Adding or moving a draw changes all
// the messages after it.
struct BandMaker {
  std::mt19937_64 engine{20261217};

  // Gives 0 to n - 1. n must be at least 1, as an empty range is undefined for the distribution.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine); }
  std::string blank() {
    switch (pick(12)) {
      case 0: return " ";
      case 1: return "\n\t";
      case 2: return "\r";
      default: return "";
    }
  }
  std::string number() {
    if (pick(3) > 0) {
      // A value of the engine's kind: a float's shortest text, or a
      // double's long one.
      const double v = std::uniform_real_distribution<double>(-1e4, 1e4)(engine);
      char buffer[40];
      // Nine significant digits identify a float exactly and seventeen a double. The long form
      // makes both readers round to single precision, where they could differ in the last bit.
      const int n = pick(2) ? std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(static_cast<float>(v)))
                            : std::snprintf(buffer, sizeof buffer, "%.17g", v);
      return std::string(buffer, static_cast<std::size_t>(n));
    }
    return kPlainNumbers[pick(std::size(kPlainNumbers))];
  }
  // Plain keys come from the first four entries, which have no escapes, no other letters and are
  // not empty.
  std::string key(bool plain) {
    return std::string("\"") + (plain ? kPlainKeys[pick(4)] : kPlainKeys[pick(std::size(kPlainKeys))]) + "\"";
  }
  std::string band(bool plain) {
    if (!plain && pick(20) == 0) return "null";
    std::string out = "{" + blank();
    // Zero to four fields are drawn from few names, so some bands lack a field and others repeat
    // one.
    const int fields = pick(5);
    for (int i = 0; i < fields; ++i) {
      if (i) out += "," + blank();
      out += std::string("\"") + (plain ? kPlainFields[pick(6)] : kPlainFields[pick(std::size(kPlainFields))]) + "\"" +
             blank() + ":" + blank() + number() + blank();
    }
    return out + "}";
  }
  std::string message() {
    const bool plain = pick(4) > 0;
    std::string out = blank() + "{";
    const int groups = pick(4);
    for (int g = 0; g < groups; ++g) {
      if (g) out += ",";
      out += blank() + key(plain) + ":" + blank();
      if (!plain && pick(20) == 0) {
        out += "null";
        continue;
      }
      out += "{";
      const int channels = pick(6);
      for (int c = 0; c < channels; ++c) {
        if (c) out += "," + blank();
        // Plain messages number their channels and so never repeat one within a group. The others
        // draw the number and often do.
        out += "\"ch" + std::to_string(plain ? c : pick(channels)) + "\":" + band(plain);
      }
      out += blank() + "}";
    }
    out += "}" + blank();
    // Now and then a fault: a cut, a stray character.
    if (pick(10) == 0) out.resize(static_cast<std::size_t>(pick(static_cast<int>(out.size()) + 1)));
    // The added 1 lets the character land at the very end too, and keeps the range valid when the
    // cut above left an empty text.
    if (pick(20) == 0) out.insert(static_cast<std::size_t>(pick(static_cast<int>(out.size()) + 1)), 1, "x]{\"0"[pick(5)]);
    return out;
  }
};

// A failed ASSERT leaves only this function, not the test, so the caller has to check for failure
// itself. When both readers refuse, only their error texts are compared.
void expect_same_bands(const Support::Result<Cognira>& got, const Dropped& got_dropped,
                 const Support::Result<Cognira>& want, const Dropped& want_dropped,
                 const std::string& text) {
  ASSERT_EQ(got.ok(), want.ok()) << text;
  if (!want.ok()) {
    EXPECT_EQ(got.error().text, want.error().text) << text;
    return;
  }
  const Cognira& a = got.value();
  const Cognira& b = want.value();
  // Equal sizes are required before the loops, which index both results by position and so also
  // check the order.
  ASSERT_EQ(a.size(), b.size()) << text;
  for (std::size_t g = 0; g < a.size(); ++g) {
    ASSERT_EQ(a[g].first, b[g].first) << text;
    ASSERT_EQ(a[g].second.size(), b[g].second.size()) << text;
    for (std::size_t c = 0; c < a[g].second.size(); ++c) {
      const auto& [name_a, band_a] = a[g].second[c];
      const auto& [name_b, band_b] = b[g].second[c];
      EXPECT_EQ(name_a, name_b) << text;
      // Bits are compared because == treats -0 and 0 as equal and would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(band_a.U), std::bit_cast<std::uint32_t>(band_b.U)) << text;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(band_a.R), std::bit_cast<std::uint32_t>(band_b.R)) << text;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(band_a.L), std::bit_cast<std::uint32_t>(band_b.L)) << text;
    }
  }
  EXPECT_EQ(got_dropped.values, want_dropped.values) << text;
  EXPECT_EQ(got_dropped.first, want_dropped.first) << text;
  EXPECT_EQ(got_dropped.repeats, want_dropped.repeats) << text;
}

TEST(PlainBands, EveryMessageDecodesAsTheTreeDecodesIt) {
  BandMaker maker;
  // Counts the messages the walk accepts. Were nearly all left to the tree, the comparison would
  // prove little about the walk, so the count must end between a quarter and three quarters of the
  // 20000.
  int walked = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.message();
    if (decode_plain_bands(text)) ++walked;
    Dropped got_dropped, want_dropped;
    const auto got = decode_cognira(text, &got_dropped);
    const auto want = decode_cognira_tree(text, &want_dropped);
    expect_same_bands(got, got_dropped, want, want_dropped, text);
    // Stops at the first message that differs, so one defect does not print thousands of texts.
    if (::testing::Test::HasFailure()) return;
  }
  // Both ways were taken often.
  EXPECT_GT(walked, 5000);
  EXPECT_LT(walked, 15000);
}

TEST(PlainBands, TheEnginesFormIsWalkedAndAnythingElseIsLeftToTheTree) {
  EXPECT_TRUE(decode_plain_bands(R"({"1":{"pump_a":{"U":1.5,"R":-0,"L":-2e-3}},"2":{}})"));
  EXPECT_TRUE(decode_plain_bands(" {} "));
  for (const char* text : {"null", R"({"1":null})", R"({"1":{"a":null}})", R"({"1":{"a":{"U":null}}})",
                           R"({"1":{"a":{"u":1}}})", R"({"1":{"a":{"U":1,"X":2}}})",
                           R"({"1":{"a":{"U":1}},"1":{}})", R"({"1":{"a":{"U":1},"a":{"U":2}}})",
                           R"({"1":{"a":{"U":3.5e38}}})", R"({"1":{"\u0061":{"U":1}}})", R"({"1":{}} x)",
                           R"({"1":{"a":{"U":18446744073709551615}}})"}) {
    // A false result means only that the walk declines, not that the message is bad: the tree
    // still reads a lower-case "u" or a repeated channel.
    EXPECT_FALSE(decode_plain_bands(text)) << text;
  }
}

}  // namespace
}  // namespace Dispatra
