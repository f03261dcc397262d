/*
 * Checks the encryption of model bytes with AES-192 in CFB128 mode, from the raw cipher up to the
 * calls that take their key from the bus key of the process. Stored data is a 16-byte IV followed
 * by cipher text as long as the plain text. A wrong key therefore shows as different text, not as
 * an error. A short key comes back as an error value, but input too short to hold an IV ends the
 * process.
 */
#include "SafeRedis_Core/ModelCipher.h"

#include <gtest/gtest.h>

#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "helpers/Hex.h"

using BusTestHelpers::from_hex;
using BusTestHelpers::to_hex;
using SafeRedis::Decrypt_gcm;
using SafeRedis::Encrypt_gcm;

namespace {

const std::string kDevice = "aa:bb:cc:dd:ee:ff_NexiloPlus";

class ModelCipherTest : public ::testing::Test {
 protected:
  // Some tests replace these process-wide values, so they are set again before each test.
  void SetUp() override { SafeRedis::set_process_values("None", kDevice, "model-api-key"); }
};

TEST_F(ModelCipherTest, Aes192Cfb128KnownAnswer) {
  // NIST SP 800-38A, F.3.15 (CFB128-AES192.Encrypt), first block.
  const std::string key = from_hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
  const std::string iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
  auto enc = SafeRedis::aes192_cfb128(key, iv, plain, true);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(to_hex(enc.value()), "cdc80d6fddf18cab34c25909c99a4174");
  EXPECT_EQ(SafeRedis::aes192_cfb128(key, iv, enc.value(), false).value_or(""), plain);
  // The stored form is the IV followed by the cipher text.
  EXPECT_EQ(SafeRedis::decrypt_model_bytes(key, iv + enc.value()).value_or(""), plain);
}

TEST_F(ModelCipherTest, RoundTripWithAFreshIvEachTime) {
  // The explicit length 12 keeps the zero byte and what follows it; the whole text is 1012 bytes,
  // stored as 1028.
  const std::string plain = std::string("model\0bytes\xff", 12) + std::string(1000, 'm');
  auto a = Encrypt_gcm(plain);
  auto b = Encrypt_gcm(plain);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), plain.size() + 16);
  EXPECT_NE(a.value().substr(0, 16), b.value().substr(0, 16));
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(Decrypt_gcm(a.value()).value_or(""), plain);
  EXPECT_EQ(Decrypt_gcm(b.value()).value_or(""), plain);
}

TEST_F(ModelCipherTest, EmptyPlainTextAndBareIv) {
  auto e = Encrypt_gcm("");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().size(), 16u);
  // A bare IV is the shortest input accepted, and it decrypts to empty text.
  auto d = Decrypt_gcm(e.value());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), "");
}

TEST_F(ModelCipherTest, AnotherApiKeyReadsGarbageOfTheSameLength) {
  const std::string plain = "weights 1.0 2.0 3.0 4.0";
  auto e = Encrypt_gcm(plain);
  ASSERT_TRUE(e.ok());
  // The key is derived from the current values at each call, so this changes what the next
  // decryption uses.
  SafeRedis::set_process_values("None", kDevice, "another-api-key");
  auto d = Decrypt_gcm(e.value());
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().size(), plain.size());
  EXPECT_NE(d.value(), plain);
}

TEST_F(ModelCipherTest, KeyShorterThan24BytesIsAnError) {
  // No suffix, no hardware address, a two-byte API key: a 2-byte bus key.
  SafeRedis::set_process_values("None", "", "ab");
  auto e = Encrypt_gcm("x");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().text.find("24"), std::string::npos);
  // 40 bytes are enough for an IV and some text, so only the key can cause this failure.
  EXPECT_FALSE(Decrypt_gcm(std::string(40, 'x')).ok());
  EXPECT_FALSE(SafeRedis::encrypt_model_bytes(std::string(23, 'k'), "x").ok());
  EXPECT_TRUE(SafeRedis::encrypt_model_bytes(std::string(24, 'k'), "x").ok());
}

using ModelCipherDeathTest = ModelCipherTest;

TEST_F(ModelCipherDeathTest, TooShortInputEnds) {
  // The anchors require this one time-stamped line to be all that is written to standard error.
  EXPECT_EXIT((void)Decrypt_gcm(std::string(15, 'x')), ::testing::ExitedWithCode(2),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Text is too short\n$");
  EXPECT_EXIT((void)Decrypt_gcm(""), ::testing::ExitedWithCode(2), "Text is too short");
}

}  // namespace
