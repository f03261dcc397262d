// The check of the whole bus key beside a model set: it tells apart keys
// that begin alike, holds neither the key nor a fast digest of it, and a
// check that is not one (or a file planted at its name) is refused.

#include "BusKeyCheck.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace bus_key_check_test {
namespace {

using launcher::bus_key_check_text;
using launcher::bus_key_fits;
using launcher::bus_key_matches;

constexpr std::uint32_t kFewRounds = 1000;  // the rule, not its cost
const std::string kKey = "0123456789abcdefghijklmnopqrstuvwxyz-tail-0001";
const std::string kAlike = "0123456789abcdefghijklmnopqrstuvwxyz-tail-0002";

std::string hex_of(const unsigned char* b, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) (out += d[b[i] >> 4]) += d[b[i] & 0xf];
  return out;
}

TEST(BusKeyCheck, TellsApartKeysThatDifferOnlyInTheirTailAndHoldsNoFastDigest) {
  const std::string check = bus_key_check_text(kKey, kFewRounds).value();
  EXPECT_TRUE(bus_key_matches(check, kKey).value());
  EXPECT_FALSE(bus_key_matches(check, kAlike).value());
  EXPECT_FALSE(bus_key_matches(check, kKey.substr(0, 24)).value());
  // Salted: two checks of one key differ, and both match it.
  const std::string again = bus_key_check_text(kKey, kFewRounds).value();
  EXPECT_NE(check, again);
  EXPECT_TRUE(bus_key_matches(again, kKey).value());
  // Neither the key nor its plain digest.
  EXPECT_EQ(check.find(kKey.substr(0, 8)), std::string::npos);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(), digest);
  EXPECT_EQ(check.find(hex_of(digest, 8)), std::string::npos);
  // A new check takes the slow count of rounds.
  EXPECT_NE(bus_key_check_text(kKey).value().find(" " + std::to_string(launcher::kBusKeyCheckRounds) + " "),
            std::string::npos);
}

TEST(BusKeyCheck, ATextThatIsNoCheckIsRefused) {
  const std::string good = bus_key_check_text(kKey, kFewRounds).value();
  const std::string salt_and_hash = good.substr(good.find(' ', 14));  // " <salt> <hash>\n"
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),                                    // no line end
      "scrypt" + good.substr(good.find(' ')),                             // another scheme
      "pbkdf2-sha256 0" + salt_and_hash,                                  // no rounds
      "pbkdf2-sha256 01000" + salt_and_hash,                              // a leading zero
      "pbkdf2-sha256 " + std::to_string(launcher::kMostBusKeyCheckRounds + 1) + salt_and_hash,  // too slow
      "pbkdf2-sha256 99999999999" + salt_and_hash,                        // beyond any count
      "pbkdf2-sha256 1000 abcd" + salt_and_hash.substr(salt_and_hash.rfind(' ')),  // a short salt
      good.substr(0, good.size() - 3) + "zz\n",                           // not hex
      good.substr(0, good.size() - 1) + " more\n",                        // a word more
      good + std::string(300, 'a') + "\n",                                // too long
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(bus_key_matches(text, kKey)) << text;
  }
}

TEST(BusKeyCheck, ASetIsJudgedByTheCheckInItsFolderAndAPlantedFileIsRefused) {
  TestSupport::TempDir dir("qvx-keycheck");
  const std::string folder = dir.path().string();
  const std::string file = folder + "/" + launcher::kBusKeyCheckFile;
  EXPECT_TRUE(bus_key_fits(folder, kKey)) << "a set without a check is judged by its files alone";

  ASSERT_TRUE(launcher::write_bus_key_check(folder, kKey));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(bus_key_fits(folder, kKey));
  auto other = bus_key_fits(folder, kAlike);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text.find("the whole bus key is not the one they were trained under"), std::string::npos);

  std::filesystem::remove(file);
  std::filesystem::create_symlink("/etc/passwd", file);
  EXPECT_FALSE(bus_key_fits(folder, kKey)) << "a link is not followed";
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(bus_key_fits(folder, kKey)) << "a FIFO neither hangs the start nor passes";
}

}  // namespace
}  // namespace bus_key_check_test
