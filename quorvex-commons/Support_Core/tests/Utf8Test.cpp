/*
 * Checks repair_utf8 against a table: well-formed text comes back unchanged, and every byte
 * outside a well-formed sequence is replaced singly by EF BF BD.
 */
#include "Support_Core/Utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, RepairReplacesEachBadByteAndKeepsGoodText) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    // The row with an embedded NUL needs std::string and an explicit length of 3; otherwise it
    // would end after the a.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + r},                         // a Latin-1 byte
      {"\x80x", r + "x"},                             // stray continuation byte
      {"\xE2\x82", r + r},                            // truncated sequence
      {"\xC0\xAF", r + r},                            // overlong form
      {"\xED\xA0\x80", r + r + r},                    // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},            // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Support::repair_utf8(c.in), c.out) << c.in;
}

}  // namespace
