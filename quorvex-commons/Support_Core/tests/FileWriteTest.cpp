// Whole appends and whole replacements under a file-size limit, which makes
// a write stop part way exactly as a full disk does.
#include "Support_Core/FileWrite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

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
  EXPECT_EQ(too_long.error().text, "cannot write " + path + ".tmp: File too large");
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  ASSERT_TRUE(Support::replace_whole(path, "0.500000\n0.250000\n"));
  EXPECT_EQ(read_file(path), "0.500000\n0.250000\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
