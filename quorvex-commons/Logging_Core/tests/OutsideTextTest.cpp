#include <gtest/gtest.h>

#include <string>

#include "Logging_Core/OutsideText.h"

namespace {

TEST(OutsideText, ControlCharactersAreWrittenOutAndEverythingElseKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text {\"a\":1}", "plain text {\"a\":1}"},
      {"x\n2024/05/06 07:08:09 [ERROR]: forged", "x\\n2024/05/06 07:08:09 [ERROR]: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0bell\a", 9) + "\x1b[31m" + "\x7f", "nul\\x00bell\\x07\\x1B[31m\\x7F"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},  // bytes from 0x80 up stay
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::outside_text(c.in), c.out) << c.in;
}

// The direction controls would show a channel, group or image id in
// another order than it stands in; each is written out, its neighbours
// (other characters of the same lead bytes) kept.
TEST(OutsideText, DirectionControlsAreWrittenOut) {
  struct Case {
    std::string in;
    std::string out;
    bool controls;
  };
  const Case cases[] = {
      {"pump\xe2\x80\xaetxt.exe", "pump\\u202Etxt.exe", true},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200E\\u200F", true},
      {"id\xd8\x9c" "7", "id\\u061C7", true},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202A\\u202B\\u202C\\u202D", true},
      {"\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "\\u2066a\\u2067b\\u2068c\\u2069", true},
      // U+2028, U+2010, U+202F, U+2065, U+206A and a cut sequence stay.
      {"\xe2\x80\xa8\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80",
       "\xe2\x80\xa8\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80", false},
      // U+061B, U+061D, U+071C and a cut U+061C stay.
      {"\xd8\x9b\xd8\x9d\xdc\x9c\xd8", "\xd8\x9b\xd8\x9d\xdc\x9c\xd8", false},
      {"plain", "plain", false},
      {"tab\t", "tab\\t", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Logger::outside_text(c.in), c.out) << c.out;
    EXPECT_EQ(Logger::has_control_characters(c.in), c.controls) << c.out;
  }
}

}  // namespace
