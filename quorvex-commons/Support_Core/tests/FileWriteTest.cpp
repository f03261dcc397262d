// Whole appends and whole replacements under a file-size limit, which makes
// a write stop part way exactly as a full disk does.
#include "Support_Core/FileWrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Files of this process may not grow past `bytes` while it lives; a write
// across the limit is cut short, the next one fails (EFBIG, no signal).
// Nothing is printed while it lives (the output may be a file too).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileWrite, AFailedAppendLeavesTheEarlierRecordsOnly) {
  TestSupport::TempDir dir;
  const std::string path = (dir.path() / "table.csv").string();
  ASSERT_TRUE(Support::append_whole(path, "a,b\n"));
  Support::Status too_long, fits;
  std::string after_failure;
  {
    FileSizeLimit limit(10);
    too_long = Support::append_whole(path, "0123456789\n");
    after_failure = read_file(path);
    fits = Support::append_whole(path, "c,d\n");
  }
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "cannot write " + path + ": File too large");
  EXPECT_EQ(after_failure, "a,b\n");
  EXPECT_TRUE(fits);
  EXPECT_EQ(read_file(path), "a,b\nc,d\n");
  EXPECT_FALSE(Support::append_whole((dir.path() / "no/such/dir").string(), "x"));
}

TEST(FileWrite, AFailedReplacementKeepsTheOldFileAndNoTemporary) {
  TestSupport::TempDir dir;
  const std::string path = (dir.path() / "HealthScore.csv").string();
  ASSERT_TRUE(Support::replace_whole(path, "old\n"));
  Support::Status too_long;
  {
    FileSizeLimit limit(6);
    too_long = Support::replace_whole(path, "0.500000\n0.250000\n");
  }
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "cannot write " + path + ": File too large");
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"HealthScore.csv"});
  ASSERT_TRUE(Support::replace_whole(path, "0.500000\n0.250000\n"));
  EXPECT_EQ(read_file(path), "0.500000\n0.250000\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"HealthScore.csv"});
}

TEST(FileWrite, AReplacementFollowsNoLinkPlantedBesideItsTarget) {
  TestSupport::TempDir dir;
  const std::filesystem::path outside = dir.path() / "outside";
  const std::filesystem::path root = dir.path() / "root";
  std::filesystem::create_directories(root);
  std::ofstream(outside) << "keep me\n";
  const std::string path = (root / "model_1").string();
  // The names a fixed-name writer would use, each a link to a file
  // outside the folder.
  for (const std::string name : {"model_1.tmp", ".model_1.tmp"}) {
    std::filesystem::create_symlink(outside, root / name);
  }
  ASSERT_TRUE(Support::replace_whole(path, "new model\n", 0600));
  EXPECT_EQ(read_file(path), "new model\n");
  EXPECT_EQ(read_file(outside), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileWrite, ACopyIsWholeOrNothing) {
  TestSupport::TempDir dir;
  const std::string source = (dir.path() / "P_1").string();
  const std::string copy = (dir.path() / "copy").string();
  std::string big(300 * 1024, 'x');
  big.back() = 'y';
  ASSERT_TRUE(Support::replace_whole(source, big));
  ASSERT_TRUE(Support::copy_whole(source, copy));
  EXPECT_EQ(read_file(copy), big);
  ASSERT_TRUE(Support::replace_whole(copy, "old"));
  {
    FileSizeLimit limit(100 * 1024);
    EXPECT_FALSE(Support::copy_whole(source, copy));
  }
  EXPECT_EQ(read_file(copy), "old");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"P_1", "copy"}));
  const auto missing = Support::copy_whole((dir.path() / "none").string(), copy);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot open " + (dir.path() / "none").string() + ": No such file or directory");
}

// A link planted at the name of a file the agent appends to or empties,
// to a file outside the folder: refused with its own error, the target
// untouched; the same names as plain files work.
TEST(FileWrite, AppendAndTruncateRefuseALinkAtTheirFile) {
  TestSupport::TempDir dir;
  const std::filesystem::path outside = dir.path() / "outside";
  std::ofstream(outside) << "keep me\n";
  const std::string link = (dir.path() / "input.csv").string();
  std::filesystem::create_symlink(outside, link);

  const Support::Status appended = Support::append_whole(link, "row\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "refused " + link + ": it is a link, which is not followed");
  EXPECT_TRUE(Support::is_link_refusal(appended.error()));
  const Support::Status emptied = Support::truncate_whole(link);
  ASSERT_FALSE(emptied);
  EXPECT_TRUE(Support::is_link_refusal(emptied.error()));
  auto opened = Support::open_no_link(link, O_RDWR | O_CREAT);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Support::is_link_refusal(opened.error()));
  EXPECT_EQ(read_file(outside), "keep me\n");

  std::filesystem::remove(link);
  ASSERT_TRUE(Support::append_whole(link, "row\n"));
  ASSERT_TRUE(Support::truncate_whole(link));
  EXPECT_EQ(read_file(link), "");
  const Support::Status missing = Support::truncate_whole((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Support::is_link_refusal(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// A copy keeps the source's permission bits, whatever the umask, unless a
// mode is given.
TEST(FileWrite, ACopyKeepsTheModeOfItsSource) {
  TestSupport::TempDir dir;
  namespace fs = std::filesystem;
  const std::string source = (dir.path() / "P_1").string();
  ASSERT_TRUE(Support::replace_whole(source, "model\n", 0600));
  const mode_t old_mask = ::umask(0);
  for (const fs::perms bits : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec}) {
    fs::permissions(source, bits);
    const std::string copy = (dir.path() / "copy").string();
    ASSERT_TRUE(Support::copy_whole(source, copy));
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::mask, bits);
    ASSERT_TRUE(Support::copy_whole(source, copy, 0644));
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  ::umask(old_mask);
}

}  // namespace
