// The bounded reader of outside JSON: depth, well-formedness, no throw.
#include "Support_Core/JsonRead.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonRead, DepthIsBoundedBeforeAnyTreeIsBuilt) {
  EXPECT_TRUE(Support::read_json(nested(Support::kMaxJsonDepth)).ok());
  const auto deep = Support::read_json(nested(Support::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "JSON nested deeper than 512 levels");
  // A hostile message: a million brackets, never closed, nested through
  // objects and arrays.
  std::string hostile;
  for (int i = 0; i < 500000; ++i) hostile += "{\"a\":[";
  EXPECT_EQ(Support::check_json(hostile).error().text, "JSON nested deeper than 512 levels");
  EXPECT_FALSE(Support::read_json("{\"a\":{\"b\":1}}", 1).ok());
  EXPECT_TRUE(Support::read_json("{\"a\":{\"b\":1}}", 2).ok());
}

TEST(JsonRead, MalformedTextIsAnErrorThatQuotesNothing) {
  for (const char* bad : {"", "   ", "{", "{\"key\":\"secret-api-key\"", "[1,]", "{} {}", "\"\\x\"", "1e99999",
                          "nul", "[1] x"}) {
    const auto r = Support::read_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
  }
  EXPECT_EQ(Support::read_json("").error().text, "empty text, not JSON");
  EXPECT_EQ(Support::read_json("[1,]").error().text, "not valid JSON (at byte 4)");
  const auto ok = Support::read_json(" {\"b\":[1,2.5,\"x\"],\"a\":null} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()["b"][1].get<double>(), 2.5);
}

}  // namespace
