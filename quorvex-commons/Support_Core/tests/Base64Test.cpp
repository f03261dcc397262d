// Standard padded base64: the vectors of RFC 4648, section 10, both ways,
// every byte value, and the texts the decoder refuses.
#include <gtest/gtest.h>

#include <string>

#include "Support_Core/Base64.h"

namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Support::encode_base64(plain), coded) << plain;
    auto back = Support::decode_base64(coded);
    ASSERT_TRUE(back) << coded << ": " << back.error().text;
    EXPECT_EQ(std::string(back.value().begin(), back.value().end()), plain);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string coded = Support::encode_base64(bytes);
  EXPECT_EQ(coded.substr(coded.size() - 8), "/P3+/w==");  // 0xfc..0xff: the last letters and one padded group
  auto back = Support::decode_base64(coded);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back.value().begin(), back.value().end()), bytes);
}

TEST(Base64, RefusesTextsOutsideTheStandardForm) {
  for (const char* bad : {"Zm9", "Zm9v\tYg==", "Zm8=Zm8=", "Z===", "Zm9-", "Zm9_", "Zh==", "Zm9=x"}) {
    EXPECT_FALSE(Support::decode_base64(bad)) << bad;
  }
}

}  // namespace
