#include "SafeRedis_Core/BusCipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>

#include "helpers/Hex.h"
#include "support/Process.h"

using BusTestHelpers::from_hex;
using BusTestHelpers::to_hex;
using SafeRedis::bus_cipher_uses_evp;
using SafeRedis::chunk_slice;
using SafeRedis::Custom_decrypt;
using SafeRedis::Custom_encrypt;

namespace {

const std::string kKey = "a-bus-key-of-twenty-four";

TEST(BusCipher, BlowfishKnownAnswers) {
  EXPECT_EQ(to_hex(Custom_encrypt(std::string(8, '\0'), std::string(8, '\0'))),
            "4ef997456198dd78");
  EXPECT_EQ(to_hex(Custom_encrypt(from_hex("f0"), from_hex("fedcba9876543210"))),
            "f9ad597c49db005e");
  EXPECT_EQ(Custom_decrypt(from_hex("f0"), from_hex("f9ad597c49db005e")),
            from_hex("fedcba9876543210"));
}

TEST(BusCipher, ChunkSliceZeroFillsOnlyTheLastBlock) {
  EXPECT_TRUE(chunk_slice("").empty());
  EXPECT_EQ(chunk_slice("abc"), std::vector<std::string>{std::string("abc\0\0\0\0\0", 8)});
  EXPECT_EQ(chunk_slice("0123456789"),
            (std::vector<std::string>{"01234567", std::string("89\0\0\0\0\0\0", 8)}));
  EXPECT_EQ(chunk_slice("01234567").size(), 1u);
}

struct RoundTrip {
  std::string plain;
  std::size_t cipher_size;
  std::string back;
};

class BusCipherRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BusCipherRoundTrip, SizesAndZeroBytes) {
  const auto& c = GetParam();
  std::string enc = Custom_encrypt(kKey, c.plain);
  EXPECT_EQ(enc.size(), c.cipher_size);
  EXPECT_EQ(Custom_decrypt(kKey, enc), c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusCipherRoundTrip,
    ::testing::Values(
        RoundTrip{"", 0, ""}, RoundTrip{"ok", 8, "ok"},
        RoundTrip{"0123456789abcdef", 16, "0123456789abcdef"},
        RoundTrip{"seventeen bytes!!", 24, "seventeen bytes!!"},
        // A zero in an earlier block stays; the last block is cut at its first zero.
        RoundTrip{std::string("ab\0defgh" "ij\0lm", 13), 16, std::string("ab\0defgh" "ij", 10)},
        RoundTrip{std::string("abcdefgh\0\0\0\0\0\0\0\0", 16), 16, "abcdefgh"}));

TEST(BusCipher, EqualBlocksGiveEqualCipherAndKeysDiffer) {
  std::string enc = Custom_encrypt(kKey, "SAMEBLK!SAMEBLK!");
  EXPECT_EQ(enc.substr(0, 8), enc.substr(8, 8));  // ECB, kept on purpose
  EXPECT_NE(Custom_encrypt(kKey, "SAMEBLK!"), Custom_encrypt(kKey + "x", "SAMEBLK!"));
  EXPECT_EQ(Custom_encrypt(std::string(56, 'k'), "x").size(), 8u);
}

// A key kept from one value to the next gives each value the bytes it gets
// from a context keyed for it alone: nothing of one value reaches the next.
TEST(BusCipher, AKeptKeyGivesEveryValueTheBytesOfAFreshKeying) {
  const std::vector<std::string> values = {"a", "0123456789abcdef!", std::string(5000, 'z'), "",
                                           "seventeen bytes!!", std::string(3, '\0')};
  std::vector<std::string> kept, fresh;
  for (const auto& v : values) kept.push_back(Custom_encrypt(kKey, v));
  for (const auto& v : values) {
    (void)Custom_encrypt(kKey + "x", "rekeys");
    (void)Custom_decrypt(kKey + "x", std::string(8, 'r'));
    fresh.push_back(Custom_encrypt(kKey, v));
  }
  EXPECT_EQ(kept, fresh);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(Custom_decrypt(kKey, kept[i]), values[i].substr(0, values[i].find('\0')));
  }
}

TEST(BusCipherDeathTest, KeyOutsideOneToFiftySixBytesEnds) {
  EXPECT_EXIT((void)Custom_encrypt("", "data"), ::testing::ExitedWithCode(2), "bus key");
  EXPECT_EXIT((void)Custom_decrypt(std::string(57, 'k'), "data"), ::testing::ExitedWithCode(2),
              "bus key");
}

// FNV-1a over cipher and deciphered text of seeded random values of several
// sizes under a random key of every length from 1 to 56 bytes.
std::string digest_over_every_key_length() {
  std::mt19937 rng(5);
  std::uint64_t h = 1469598103934665603ull;
  for (int key_length = 1; key_length <= 56; ++key_length) {
    for (int size : {1, 7, 8, 9, 63, 64, 1000, 20000}) {
      std::string key(static_cast<std::size_t>(key_length), '\0'), data(static_cast<std::size_t>(size), '\0');
      for (auto& c : key) c = static_cast<char>(rng());
      for (auto& c : data) c = static_cast<char>(rng());
      const std::string enc = Custom_encrypt(key, data);
      for (unsigned char c : enc + Custom_decrypt(key, enc)) h = (h ^ c) * 1099511628211ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The same digest from the block loop of the earlier implementation.
const std::string kEveryKeyLengthDigest = "baff20fcc7a0594c";

TEST(BusCipher, ValuesGoThroughEvpWhereTheLegacyProviderIsInstalled) {
  EXPECT_TRUE(bus_cipher_uses_evp());
  EXPECT_EQ(digest_over_every_key_length(), kEveryKeyLengthDigest);
  // A key longer than EVP's default Blowfish key, over several blocks.
  EXPECT_EQ(to_hex(Custom_encrypt(kKey, "seventeen bytes!!")),
            "a221a6ba36e549b56027d6a0f91371b4aa69cd622b16176c");
}

TEST(BusCipherDeathTest, WithoutTheLegacyProviderTheBuiltInBlowfishGivesTheSameBytes) {
  // A fresh process, so the provider is looked for under the changed module
  // path. An emulator cannot run the test program again from inside it: there
  // the forked child serves, which is fresh enough when this case runs alone
  // (as ctest runs it) and nothing has enciphered before.
  GTEST_FLAG_SET(death_test_style, TestSupport::emulated() ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("OPENSSL_MODULES", "/nonexistent-module-dir", 1);
        const bool same =
            !bus_cipher_uses_evp() &&
            to_hex(Custom_encrypt(std::string(8, '\0'), std::string(8, '\0'))) == "4ef997456198dd78" &&
            to_hex(Custom_encrypt(kKey, "seventeen bytes!!")) ==
                "a221a6ba36e549b56027d6a0f91371b4aa69cd622b16176c" &&
            Custom_decrypt(kKey, Custom_encrypt(kKey, "seventeen bytes!!")) == "seventeen bytes!!" &&
            digest_over_every_key_length() == kEveryKeyLengthDigest;
        std::exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^bus cipher: OpenSSL's legacy provider is not available; using the built-in Blowfish\n$");
}

}  // namespace
