// Whole appends and whole replacements under a file-size limit, which makes
// a write stop part way exactly as a full disk does.
#include "Support_Core/FileWrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/PlantedFifo.h"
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

Support::UnderRoot under(const TestSupport::TempDir& dir, const std::string& below) {
  return {dir.path().string(), below};
}

// The names in a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileWrite, AFailedAppendLeavesTheEarlierRecordsOnly) {
  TestSupport::TempDir dir;
  const Support::UnderRoot file = under(dir, "table.csv");
  const std::string path = file.full();
  ASSERT_TRUE(Support::append_whole(file, "a,b\n"));
  Support::Status too_long, fits;
  std::string after_failure;
  {
    FileSizeLimit limit(10);
    too_long = Support::append_whole(file, "0123456789\n");
    after_failure = read_file(path);
    fits = Support::append_whole(file, "c,d\n");
  }
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "cannot write " + path + ": File too large");
  EXPECT_EQ(after_failure, "a,b\n");
  EXPECT_TRUE(fits);
  EXPECT_EQ(read_file(path), "a,b\nc,d\n");
  EXPECT_FALSE(Support::append_whole(under(dir, "no/such/dir"), "x"));
}

TEST(FileWrite, AFailedReplacementKeepsTheOldFileAndNoTemporary) {
  TestSupport::TempDir dir;
  const Support::UnderRoot file = under(dir, "HealthScore.csv");
  const std::string path = file.full();
  ASSERT_TRUE(Support::replace_whole(file, "old\n"));
  Support::Status too_long;
  {
    FileSizeLimit limit(6);
    too_long = Support::replace_whole(file, "0.500000\n0.250000\n");
  }
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "cannot write " + path + ": File too large");
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"HealthScore.csv"});
  ASSERT_TRUE(Support::replace_whole(file, "0.500000\n0.250000\n"));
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
  ASSERT_TRUE(Support::replace_whole({root.string(), "model_1"}, "new model\n", 0600));
  EXPECT_EQ(read_file(path), "new model\n");
  EXPECT_EQ(read_file(outside), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileWrite, ACopyIsWholeOrNothing) {
  TestSupport::TempDir dir;
  const std::string source = (dir.path() / "P_1").string();
  const Support::UnderRoot copy = under(dir, "copy");
  std::string big(300 * 1024, 'x');
  big.back() = 'y';
  ASSERT_TRUE(Support::replace_whole(under(dir, "P_1"), big));
  ASSERT_TRUE(Support::copy_whole(source, copy));
  EXPECT_EQ(read_file(copy.full()), big);
  ASSERT_TRUE(Support::replace_whole(copy, "old"));
  {
    FileSizeLimit limit(100 * 1024);
    EXPECT_FALSE(Support::copy_whole(source, copy));
  }
  EXPECT_EQ(read_file(copy.full()), "old");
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
  const Support::UnderRoot file = under(dir, "input.csv");
  const std::string link = file.full();
  std::filesystem::create_symlink(outside, link);

  const Support::Status appended = Support::append_whole(file, "row\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text, "refused " + link + ": it is a link, which is not followed");
  EXPECT_TRUE(Support::is_link_refusal(appended.error()));
  const Support::Status emptied = Support::truncate_whole(file);
  ASSERT_FALSE(emptied);
  EXPECT_TRUE(Support::is_link_refusal(emptied.error()));
  auto opened = Support::open_no_link(file, O_RDWR | O_CREAT);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Support::is_link_refusal(opened.error()));
  EXPECT_EQ(read_file(outside), "keep me\n");

  std::filesystem::remove(link);
  ASSERT_TRUE(Support::append_whole(file, "row\n"));
  ASSERT_TRUE(Support::truncate_whole(file));
  EXPECT_EQ(read_file(link), "");
  const Support::Status missing = Support::truncate_whole(under(dir, "none"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(Support::is_link_refusal(missing.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// Every writer walks from the root down without following a link: a link
// at a folder in the middle or at the first folder below the root is
// refused, naming the link, and so is one at the file's name but by the
// replacements, which put a file in its place; the look-alike tree the
// links point to stays as it was. The root itself may be reached through a
// link.
TEST(FileWrite, EveryWriterRefusesALinkAnywhereBelowTheRoot) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* link;  // below the root, pointing into the outside tree; "" for none
    bool root_by_link;
  };
  const Case cases[] = {
      {"plain path", "", false},
      {"root reached through a link", "", true},
      {"link at the last name", "a/b/f.txt", false},
      {"link at a middle folder", "a/b", false},
      {"link at the first folder below the root", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    const fs::path real_root = dir.path() / "root";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(real_root / "a/b");
    fs::create_directories(outside / "a/b");
    // The same tree outside, so that a followed link would find its way.
    for (const char* file : {"a/b/f.txt", "b/f.txt", "f.txt"}) {
      fs::create_directories((outside / file).parent_path());
      std::ofstream(outside / file) << "keep me\n";
    }
    const std::string link = c.link;
    if (!link.empty()) {
      fs::remove_all(real_root / link);
      const fs::path target = link == "a/b/f.txt" ? outside / "f.txt" : link == "a/b" ? outside / "b" : outside / "a";
      fs::create_symlink(target, real_root / link);
    }
    fs::path root = real_root;
    if (c.root_by_link) {
      root = dir.path() / "installed";
      fs::create_directory_symlink(real_root, root);
    }
    const Support::UnderRoot file{root.string(), "a/b/f.txt"};
    auto opened = Support::open_no_link(file, O_WRONLY | O_CREAT);
    if (opened) ::close(opened.value());
    const std::vector<std::pair<const char*, Support::Status>> results = {
        {"open", opened ? Support::Status() : Support::Status(opened.error())},
        {"append", Support::append_whole(file, "row\n")},
        {"truncate", Support::truncate_whole(file)},
        {"replace", Support::replace_whole(file, "new\n")},
        {"copy", Support::copy_whole((outside / "f.txt").string(), file)},
    };
    for (const auto& [writer, status] : results) {
      SCOPED_TRACE(writer);
      // A replacement renames over the name: a link there is replaced
      // itself, never followed.
      const bool replaces = std::string_view(writer) == "replace" || std::string_view(writer) == "copy";
      if (link.empty() || (replaces && link == "a/b/f.txt")) {
        EXPECT_TRUE(status) << status.error().text;
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().text, "refused " + (root / link).string() + ": it is a link, which is not followed");
        EXPECT_TRUE(Support::is_link_refusal(status.error()));
      }
    }
    if (link.empty() || link == "a/b/f.txt") {
      EXPECT_EQ(read_file(real_root / "a/b/f.txt"), "keep me\n");  // the copy's
      EXPECT_FALSE(fs::is_symlink(real_root / "a/b/f.txt"));
    }
    for (const char* name : {"a/b/f.txt", "b/f.txt", "f.txt"}) EXPECT_EQ(read_file(outside / name), "keep me\n");
    EXPECT_EQ(entries(outside / "a/b"), std::vector<std::string>{"f.txt"});
    EXPECT_EQ(entries(outside / "b"), std::vector<std::string>{"f.txt"});
  }
}

// Folders are made on the way where asked, never through a link.
TEST(FileWrite, MakingFoldersStopsAtALink) {
  namespace fs = std::filesystem;
  TestSupport::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(dir.path() / "root/data");
  ASSERT_TRUE(Support::make_folders({(dir.path() / "root").string(), "data/logs/old"}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "root/data/logs/old"));
  fs::create_directory_symlink(outside, dir.path() / "root/data/models");
  const Support::Status made = Support::make_folders({(dir.path() / "root/").string(), "data/models/shift"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text,
            "refused " + (dir.path() / "root/data/models").string() + ": it is a link, which is not followed");
  EXPECT_TRUE(entries(outside).empty());
}

// A copy keeps the source's permission bits, whatever the umask, unless a
// mode is given.
TEST(FileWrite, ACopyKeepsTheModeOfItsSource) {
  TestSupport::TempDir dir;
  namespace fs = std::filesystem;
  const std::string source = (dir.path() / "P_1").string();
  ASSERT_TRUE(Support::replace_whole(under(dir, "P_1"), "model\n", 0600));
  const mode_t old_mask = ::umask(0);
  for (const fs::perms bits : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec}) {
    fs::permissions(source, bits);
    const Support::UnderRoot copy = under(dir, "copy");
    ASSERT_TRUE(Support::copy_whole(source, copy));
    EXPECT_EQ(fs::status(copy.full()).permissions() & fs::perms::mask, bits);
    ASSERT_TRUE(Support::copy_whole(source, copy, 0644));
    EXPECT_EQ(fs::status(copy.full()).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  ::umask(old_mask);
}

// A FIFO planted at a file's name, with nobody at its other end or with a
// peer holding it: every writer, the open for reading and a copy from it
// refuse it at once, as they refuse a link, and nothing goes into it. A
// replacement puts a regular file in its place, as it does with a link.
TEST(FileWrite, EveryWriterRefusesAFifoAtItsFileAtOnce) {
  for (const bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "a peer holds the other end" : "nobody at the other end");
    TestSupport::TempDir dir;
    const Support::UnderRoot file = under(dir, "securityData");
    const std::string path = file.full();
    TestSupport::PlantedFifo fifo(path);
    const int other_end = peer ? ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
    const auto opened = [&](int flags) -> Support::Status {
      auto fd = Support::open_no_link(file, flags);
      if (!fd) return fd.error();
      ::close(fd.value());
      return {};
    };
    const std::vector<std::pair<const char*, Support::Status>> results = {
        {"open for appending", opened(O_WRONLY | O_APPEND | O_CREAT)},
        {"open for reading and writing", opened(O_RDWR | O_CREAT)},
        {"open for reading", opened(O_RDONLY)},
        {"append", Support::append_whole(file, "1700000000,row\n")},
        {"truncate", Support::truncate_whole(file)},
        {"copy from it", Support::copy_whole(path, under(dir, "copy"))},
    };
    for (const auto& [what, status] : results) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text, "refused " + path + ": it is not a regular file, which is not opened");
      EXPECT_TRUE(Support::is_refusal(status.error()));
      EXPECT_FALSE(Support::is_link_refusal(status.error()));
    }
    EXPECT_FALSE(fifo.released());
    if (other_end >= 0) {
      char byte = 0;
      EXPECT_EQ(::read(other_end, &byte, 1), -1);  // empty: EAGAIN
      ::close(other_end);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "copy"));
    ASSERT_TRUE(Support::replace_whole(file, "new\n"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(read_file(path), "new\n");
  }
}

// A ".." below the root would be walked like a folder, out of the root:
// every writer refuses it, naming the path, and nothing is made or written
// outside the root (nor inside it).
TEST(FileWrite, AParentNameBelowTheRootIsRefused) {
  namespace fs = std::filesystem;
  for (const char* below : {"data/../../outside.txt", "../outside.txt", "data/..//../outside.txt", "data/../x.txt"}) {
    SCOPED_TRACE(below);
    TestSupport::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "data");
    const Support::UnderRoot file{root.string(), below};
    const Support::UnderRoot folder{root.string(), std::string(below) + "/made"};
    std::ofstream(dir.path() / "source") << "model\n";
    auto opened = Support::open_no_link(file, O_WRONLY | O_CREAT);
    if (opened) ::close(opened.value());
    auto listed = Support::open_folder(file.parent());
    if (listed) ::close(listed.value());
    const std::vector<std::pair<const char*, Support::Status>> results = {
        {"open", opened ? Support::Status() : Support::Status(opened.error())},
        {"append", Support::append_whole(file, "row\n")},
        {"truncate", Support::truncate_whole(file)},
        {"replace", Support::replace_whole(file, "new\n")},
        {"copy", Support::copy_whole((dir.path() / "source").string(), file)},
        {"make folders", Support::make_folders(folder)},
    };
    for (const auto& [what, status] : results) {
      SCOPED_TRACE(what);
      ASSERT_FALSE(status);
      const std::string shown = std::string_view(what) == "make folders" ? folder.full() : file.full();
      EXPECT_EQ(status.error().text, "refused " + shown + ": it names a parent folder (..), which is not followed");
      EXPECT_TRUE(Support::is_refusal(status.error()));
    }
    EXPECT_FALSE(listed);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"root", "source"}));
    EXPECT_EQ(entries(root), std::vector<std::string>{"data"});
    EXPECT_TRUE(entries(root / "data").empty());
  }
}

}  // namespace
