// Model files: the text format, the round trip through the real cipher, the
// safe write, and the refusal of damaged, foreign-key or misshapen files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ModelFiles.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "support/TempDir.h"

namespace {

using namespace Cognira;
namespace fs = std::filesystem;

// Both keys are 56 characters, but the openssl test below enciphers with the first 24 bytes alone,
// so a second key has to differ within those 24 to count as foreign.
const std::string kModelKey = "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
const std::string kOtherKey = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210zyxwvutsrqponmlkjihg";

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes round read_matrix_file with its grammar and shape checks, so a test can compare the exact
// text that was written.
std::string decipher(const fs::path& p, const std::string& key = kModelKey) {
  return SafeRedis::decrypt_model_bytes(key, file_bytes(p)).value();
}

TEST(ModelFiles, TextFormAndLenientSplit) {
  EXPECT_EQ(model_array_to_bytes(FtoS2D(Matrix{{0.5f, -1.25f}, {2, 0}})),
            "[0.500000,-1.250000][2.000000,0.000000]");
  // Six decimals are kept, so 0.0000004 rounds down to zero.
  EXPECT_EQ(model_array_to_bytes(FtoS2D(Matrix{{0.0000004f}})), "[0.000000]");
  EXPECT_EQ(model_array_to_bytes({}), "");
  EXPECT_EQ(model_file_bytes_to_array("[1.000000,2.000000][3.000000]"),
            (TextRows{{"1.000000", "2.000000"}, {"3.000000"}}));
  // The lenient split takes text without brackets as one row, and string2f32Slc turns a word that
  // is no number into 0 instead of failing.
  EXPECT_EQ(model_file_bytes_to_array("a,b"), (TextRows{{"a", "b"}}));
  EXPECT_EQ(string2f32Slc({"2.5", "abc"}), (Vector{2.5f, 0.0f}));
}

TEST(ModelFiles, StrictParseAcceptsOnlyTheWrittenGrammar) {
  // Rows of unequal length and values such as NaN pass the grammar; read_matrix_file is what
  // refuses them later, by shape and by finiteness.
  auto ok = parse_matrix_text("[1.000000,-2.500000][NaN,+Inf,-Inf]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().size(), 2u);
  EXPECT_EQ(ok.value()[1].size(), 3u);
  EXPECT_TRUE(parse_matrix_text("").ok());
  // "[1,2]" is refused although both are numbers: a value must carry its written decimals.
  for (const char* bad : {"[1.0,x]", "1.000000", "[1.000000", "[1,2]", "[]", "[1.000000,]",
                          "[1.000000]x", "[1e5.000000]"}) {
    EXPECT_FALSE(parse_matrix_text(bad).ok()) << bad;
  }
}

TEST(ModelFiles, RoundTripSafeWriteAndShorterRewrite) {
  TestSupport::TempDir dir("cognira-files");
  const std::string path = (dir.path() / "bound_limit").string();
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{14.262375f, -7.262375f}, {1, 2}, {3, 4}}, kModelKey).ok());
  EXPECT_EQ(decipher(path), "[14.262375,-7.262375][1.000000,2.000000][3.000000,4.000000]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second matrix is shorter on purpose: 16 + 19 = 35 bytes over a file of 16 + 59 = 75. A
  // write in place without truncation would leave 40 old bytes behind, and the read as 1 row of 2
  // would fail.
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{5, 6}}, kModelKey).ok());
  auto back = read_matrix_file(path, kModelKey, 1, 2);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back.value(), (Matrix{{5, 6}}));
  // Nothing but the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // An empty matrix is the 16 IV bytes and reads back as no rows.
  const std::string empty = (dir.path() / "empty").string();
  ASSERT_TRUE(writeCSV2Df(empty, Matrix{}, kModelKey).ok());
  EXPECT_EQ(fs::file_size(empty), 16u);
  EXPECT_TRUE(read_matrix_file(empty, kModelKey, 0, 0).value().empty());
}

TEST(ModelFiles, ReadsFileOfIndependentOpensslEncipherment) {
  TestSupport::TempDir dir("cognira-openssl");
  const fs::path plain = dir.path() / "plain";
  const fs::path sealed = dir.path() / "sealed";
  // The temporary stream is flushed and closed at the end of the statement, so openssl finds the
  // whole text.
  std::ofstream(plain) << "[1.320635]";
  std::string hexkey, iv = "000102030405060708090a0b0c0d0e0f";
  // AES-192 takes 24 key bytes, given to openssl as 48 hex digits.
  for (std::size_t i = 0; i < 24; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(kModelKey[i]));
    hexkey += b;
  }
  // With -K and -iv given, openssl writes the bare cipher text. The model format starts with the
  // IV, so the body goes to a file of its own and the two are joined below.
  const std::string cmd = "openssl enc -aes-192-cfb -K " + hexkey + " -iv " + iv + " -in " +
                          plain.string() + " -out " + (sealed.string() + ".body");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string ivbytes;
  // The same 16 bytes as the hex IV above, 0x00 to 0x0f.
  for (int i = 0; i < 16; ++i) ivbytes.push_back(static_cast<char>(i));
  std::ofstream(sealed, std::ios::binary) << ivbytes << file_bytes(sealed.string() + ".body");
  auto m = read_matrix_file(sealed.string(), kModelKey, 1, 1);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m.value(), (Matrix{{1.320635f}}));
}

TEST(ModelFiles, MissingDamagedForeignAndMisshapenFilesAreRefusedByName) {
  TestSupport::TempDir dir("cognira-bad");
  const std::string path = (dir.path() / "model_1").string();
  auto missing = read_matrix_file(path, kModelKey, 1, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "model file " + path + " is missing");

  ASSERT_TRUE(writeCSV2Df(path, Matrix{{1.5f, 2}, {3, 4}}, kModelKey).ok());
  const std::string unreadable = "model file " + path + " unreadable: wrong key or damaged";
  // The file holds just the IV and the cipher text, without a checksum, so a wrong key shows only
  // in garbled text that breaks the strict grammar.
  auto foreign = read_matrix_file(path, kOtherKey, 2, 2);
  ASSERT_FALSE(foreign.ok());
  // rfind from position 0 tests for a prefix; the message may go on with details.
  EXPECT_EQ(foreign.error().text.rfind(unreadable, 0), 0u) << foreign.error().text;

  // 4 rows of 1 hold as many values as 2 rows of 2, so a check of the total count alone would let
  // this through.
  auto shape = read_matrix_file(path, kModelKey, 4, 1);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().text,
            "model file " + path + " has the wrong shape: 2 rows of 2 values, expected 4 rows of 1 values");

  // What a faulty training wrote: values that are not finite.
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{1.5f, 2}, {3, NAN}}, kModelKey).ok());
  // The message counts rows from 1: the NaN sits in the second row, at index 1.
  EXPECT_EQ(read_matrix_file(path, kModelKey, 2, 2).error().text,
            "model file " + path + " unreadable: row 2 holds a value that is not finite");
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{INFINITY, 2}, {3, 4}}, kModelKey).ok());
  EXPECT_FALSE(read_matrix_file(path, kModelKey, 2, 2).ok());
  // Puts a good file back, so that the flipped bit is the sole reason for the next refusal.
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{1.5f, 2}, {3, 4}}, kModelKey).ok());

  std::string bytes = file_bytes(path);
  // Byte 20 is the fifth byte after the IV, a '0' of "[1.500000". In CFB mode a flipped cipher bit
  // flips the same plain bit, so 0x30 becomes 0x70, the letter p, and the block after it is
  // garbled too.
  bytes[20] = static_cast<char>(bytes[20] ^ 0x40);  // one flipped bit of cipher text
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_FALSE(read_matrix_file(path, kModelKey, 2, 2).ok());
  // Five bytes cannot even hold the 16-byte IV; the error is the same as for a wrong key.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_EQ(read_matrix_file(path, kModelKey, 2, 2).error().text.rfind(unreadable, 0), 0u);
}

// The fixed temporary name of earlier versions, here a link planted to a
// file outside the model folder: the write neither follows nor uses it.
TEST(ModelFiles, APlantedLinkAtTheOldTemporaryNameIsNotFollowed) {
  TestSupport::TempDir dir("cognira-link");
  const fs::path outside = dir.write("outside/victim", "keep me");
  fs::create_directories(dir.path() / "models");
  fs::create_symlink(outside, dir.path() / "models" / ".model_1.tmp");
  const std::string path = (dir.path() / "models" / "model_1").string();
  ASSERT_TRUE(writeCSV2Df(path, Matrix{{1}}, kModelKey).ok());
  EXPECT_EQ(dir.read("outside/victim"), "keep me");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "models" / ".model_1.tmp"));
  EXPECT_EQ(fs::file_size(path), 16u + 10u);  // the IV and "[1.000000]"
  EXPECT_EQ(read_matrix_file(path, kModelKey, 1, 1).value(), (Matrix{{1}}));
  // The link and the model: the write's own temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "models"), fs::directory_iterator()), 2);
}

TEST(ModelFiles, WriteFailureIsReportedAndLeavesNoTemporary) {
  TestSupport::TempDir dir("cognira-wfail");
  // The target is a directory: the rename must fail.
  fs::create_directories(dir.path() / "model_1" / "x");
  // A file cannot be renamed over a directory, so everything up to the rename succeeds and only
  // the last step fails.
  auto st = writeCSV2Df((dir.path() / "model_1").string(), Matrix{{1}}, kModelKey);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("cannot rename"), std::string::npos) << st.error().text;
  // The listing is not recursive: the one entry is the directory model_1, so the temporary file
  // was removed after the failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ModelFiles, LineAppendAndRemoval) {
  TestSupport::TempDir dir("cognira-lines");
  const std::string path = (dir.path() / "channelNames").string();
  ASSERT_TRUE(append1DCSV_str(path, {"a", "b", "c"}).ok());
  ASSERT_TRUE(append1DCSV_str(path, {"d"}).ok());
  EXPECT_EQ(dir.read("channelNames"), "a,b,c\nd\n");
  // A missing parent directory is an error; append does not create it.
  EXPECT_FALSE(appendCSV((dir.path() / "no/such/dir").string(), "x").ok());
  deleteFile(path);
  deleteFile(path);  // a missing file is not an error
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
