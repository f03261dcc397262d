// The image steps of the vision road: strict base64, JPEG re-encoding, the
// quoted form of progress lines, the staging file and its removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestImages.h"
#include "VisionImage.h"
#include "support/PlantedFifo.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

// Runs the image helpers directly on byte vectors, literal strings and a temporary folder, with no
// server involved. A helper that can fail returns a result that tests false and carries an error
// text, and several tests check that text as well as the refusal. Re-encoded JPEGs are judged by
// pixel size and not by content, because lossy encoding changes the bytes. The conversion here
// lets decoded bytes be compared with the string literals of the base64 table.
std::string text(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

TEST(VisionImage, Base64IsStrictExceptForLineBreaks) {
  // Padding must be canonical: in aGVsbG8= the final 8 is value 60 (111100), whose two spare low
  // bits are zero, while the 9 of aGVsbG9= is 61 (111101) and leaves a stray bit, so it is
  // refused. CR and LF are skipped, a blank or a tab is not.
  const struct {
    const char* in;
    const char* out;  // nullptr: invalid
  } cases[] = {
      {"aGVsbG8=", "hello"},   {"aGVs\r\nbG8=\n", "hello"}, {"aGVsbG8h", "hello!"},
      {"aGk=", "hi"},          {"", ""},                     {"aGVsbG8", nullptr},
      {"aGV sbG8=", nullptr},  {"aGVsbG9=", nullptr},        {"aGk=aGk=", nullptr},
      {"a===", nullptr},       {"aGVs-G8=", nullptr},        {"aGVs\tbG8=", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.in);
    // An empty expected string is not nullptr, so empty input must succeed and give no bytes.
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text;
      EXPECT_EQ(text(r.value()), c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  const auto bytes = TestImages::jpeg(33, 17);
  auto round = decode_base64(TestImages::base64(bytes));
  ASSERT_TRUE(round);
  EXPECT_EQ(round.value(), bytes);
}

TEST(VisionImage, ReencodesColourAndGreyJpegsAndRefusesOtherFormats) {
  for (bool gray : {false, true}) {
    auto out = reencode_jpeg(TestImages::jpeg(64, 48, gray));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(TestImages::jpeg_size(out.value()), std::make_pair(64, 48));
  }
  auto big = TestImages::jpeg(320, 240);
  auto smaller = reencode_jpeg(big, 75);
  ASSERT_TRUE(smaller);
  EXPECT_LT(smaller.value().size(), big.size());  // quality 95 in, 75 out
  EXPECT_FALSE(reencode_jpeg(TestImages::png()));
  EXPECT_FALSE(reencode_jpeg({}));
  // Forty bytes end before even one 8-bit quantisation table, 64 entries long, could be complete,
  // so this cut lies in the headers and not in the scan data.
  big.resize(40);
  EXPECT_FALSE(reencode_jpeg(big));
}

// An image cut anywhere in its scan data would decode with its lower part
// flat grey: the decoder's warning refuses it.
TEST(VisionImage, AJpegCutInItsScanDataIsRefusedWithTheDecodersWarning) {
  const auto whole = TestImages::jpeg(64, 48);
  ASSERT_TRUE(reencode_jpeg(whole));
  for (double share : {0.5, 0.8, 0.95}) {
    auto cut = whole;
    cut.resize(static_cast<std::size_t>(static_cast<double>(whole.size()) * share));
    // Without this check a cut inside the headers would be refused as well, and the test could
    // pass without reaching the scan data.
    ASSERT_EQ(TestImages::jpeg_size(cut), std::make_pair(64, 48)) << "the header is whole";
    auto refused = reencode_jpeg(cut);
    ASSERT_FALSE(refused) << share;
    EXPECT_NE(refused.error().text.find("image: JPEG decoding failed: "), std::string::npos)
        << refused.error().text;
    EXPECT_NE(refused.error().text.find("Premature end of JPEG file"), std::string::npos)
        << refused.error().text;
  }
}

TEST(VisionImage, QuotesTextsForProgressLines) {
  EXPECT_EQ(quote_q("data/CV/toPortello/temp.jpeg"), "\"data/CV/toPortello/temp.jpeg\"");
  EXPECT_EQ(quote_q("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\x01\"");
  EXPECT_EQ(quote_q(""), "\"\"");
}

TEST(VisionImage, StagingFileIsCreatedWithItsFoldersAndEmptiedAway) {
  TestSupport::TempDir root("qvx-staging");
  // File modes depend on the process-wide umask, so it is pinned for the write: under 022 a file
  // created with 0666 comes out as the 0644 expected below, whatever mask the tests were started
  // with.
  const auto old_mask = ::umask(022);
  const std::string dir = (root.path() / kStagingDir).string();
  const std::string file = (root.path() / kStagingFile).string();
  ASSERT_TRUE(write_staging_file(file, {1, 2, 3}));
  ::umask(old_mask);
  EXPECT_EQ(std::filesystem::file_size(file), 3u);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  std::filesystem::create_directories(dir + "/left/over");
  empty_folder(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  empty_folder(dir + "/missing");  // nothing to do, no failure
  const auto blocked = root.write("blocked", "a file where a folder belongs");
  auto refused = write_staging_file(blocked.string() + "/temp.jpeg", {1});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("blocked/temp.jpeg"), std::string::npos);

  // A link planted at the staging name is refused, its target untouched.
  const auto victim = root.write("victim", "kept");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(victim, file);
  EXPECT_FALSE(write_staging_file(file, {9, 9}));
  // The victim holds the four bytes of "kept"; a truncating write of {9, 9} through the link would
  // leave two.
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
}

// A FIFO planted at the staging name: refused at once, not held until a
// reader comes.
TEST(VisionImage, AFifoAtTheStagingNameIsRefusedAtOnce) {
  TestSupport::TempDir root("qvx-staging");
  const std::string file = (root.path() / kStagingFile).string();
  ASSERT_TRUE(write_staging_file(file, {1}));
  std::filesystem::remove(file);
  TestSupport::PlantedFifo fifo(file);
  const auto refused = write_staging_file(file, {1, 2, 3});
  ASSERT_FALSE(refused);
  // Comparing the whole text shows that the file type caused the refusal, and not a failed open of
  // a FIFO without a reader.
  EXPECT_EQ(refused.error().text, "refused " + file + ": it is not a regular file, which is not opened");
  EXPECT_FALSE(fifo.released());
}

}  // namespace
}  // namespace Dispatra
