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

}  // namespace
