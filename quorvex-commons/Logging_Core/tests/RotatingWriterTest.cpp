#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogFiles.h"
#include "Logging_Core/GzipFile.h"
#include "Logging_Core/RotatingWriter.h"
#include "support/FileSizeLimit.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

constexpr size_t kLimit = 1'048'576;
const std::regex kBackupName(R"(quorvex_Featrix-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.txt\.gz)");

// Writes 100-byte lines until `total` bytes have gone out; returns them all.
std::string write_lines(Logger::RotatingWriter& writer, size_t total) {
  std::string all;
  char line[128];
  for (int i = 0; all.size() < total; ++i) {
    std::snprintf(line, sizeof line, "%-99d\n", i);
    EXPECT_TRUE(writer.write(line).ok());
    all += line;
  }
  return all;
}

std::vector<std::string> backups_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& name : LogTest::names_in(dir)) {
    if (name != "quorvex_Featrix.txt") found.push_back(name);
  }
  return found;
}

// A pause that ends only when the test lets it: the flusher writes exactly
// when the test says its time is up.
class GatedSleeper final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    longest_ = std::max(longest_, d);
    ++pauses_;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return released_ > 0; });
    if (released_ == 0) return false;
    --released_;
    return true;
  }
  // Waits (bounded) for the flusher's next pause, ends it and waits
  // (bounded) until `flushed` holds. The flusher pauses only while written
  // bytes wait, so the pause must begin after the writes it is for.
  bool end_one_pause(const std::function<bool()>& flushed) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_ > ended_; })) return false;
      ++ended_;
      ++released_;
      cv_.notify_all();
    }
    for (int i = 0; i < 1000; ++i) {
      if (flushed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::chrono::nanoseconds longest() {
    std::lock_guard lock(mutex_);
    return longest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int pauses_ = 0;
  int released_ = 0;
  int ended_ = 0;
  std::chrono::nanoseconds longest_{0};
};

class RotatingWriterTest : public ::testing::Test {
 protected:
  TestSupport::TempDir dir_{"qvx-rotate"};
  TestSupport::ScopedCwd cwd_{dir_.path()};
  std::filesystem::path logs_ = dir_.path() / "data/logs";
};

TEST_F(RotatingWriterTest, FullFileMovesAsideAsOneGzipBackupOfTheFirstPart) {
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1);
  const std::string all = write_lines(writer, 1'200'000);  // the directory does not exist yet
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(60)));

  const auto backups = backups_in(logs_);
  ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(backups);
  EXPECT_TRUE(std::regex_match(backups[0], kBackupName)) << backups[0];
  const std::string first = LogTest::gunzip(logs_ / backups[0]);
  EXPECT_EQ(first.size(), kLimit / 100 * 100);  // the last line that still fitted
  EXPECT_EQ(first + LogTest::read_file(logs_ / "quorvex_Featrix.txt"), all);
}

// A link planted at the log's name, to a file outside the folder: the
// writer refuses it (its lines are dropped, as for any file it cannot
// write) and the target is never written.
TEST_F(RotatingWriterTest, ALinkAtTheLogsNameIsNotFollowed) {
  std::filesystem::create_directories(logs_);
  const std::filesystem::path target = dir_.write("outside.txt", "keep me\n");
  std::filesystem::create_symlink(target, logs_ / "quorvex_Featrix.txt");
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1);
  testing::internal::CaptureStderr();
  const Support::Status written = writer.write("a line\n", nullptr, true);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  EXPECT_NE(said.find("log file unwritable"), std::string::npos) << said;
  EXPECT_EQ(LogTest::read_file(target), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink(logs_ / "quorvex_Featrix.txt"));
}

TEST_F(RotatingWriterTest, ALinkAtABackupsNameIsNotFollowed) {
  const std::filesystem::path plain = dir_.write("backup.txt", "old lines\n");
  const std::filesystem::path target = dir_.write("outside.txt", "keep me\n");
  const std::filesystem::path packed = dir_.path() / "backup.txt.gz";
  std::filesystem::create_symlink(target, packed);
  EXPECT_FALSE(Logger::gzip_file({dir_.path().string(), ""}, "backup.txt", "backup.txt.gz"));
  EXPECT_EQ(LogTest::read_file(target), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink(packed));
}

// data/logs swapped for a link to another folder after the first line, and
// data/ for one later: the writer goes on in the file it holds open, but
// the rotation neither moves a file in the link's target nor opens one
// there; the lines are dropped with the refusal on standard error.
TEST_F(RotatingWriterTest, ALinkPlantedAtTheLogFolderIsNeverFollowed) {
  for (const std::string planted : {"data/logs", "data"}) {
    SCOPED_TRACE(planted);
    TestSupport::TempDir outside{"qvx-rotate-outside"};
    std::filesystem::create_directories(outside.path() / "logs");
    Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1);
    ASSERT_TRUE(writer.write("first\n", nullptr, true));
    std::filesystem::rename(dir_.path() / planted, dir_.path() / "kept");
    std::filesystem::create_directory_symlink(planted == "data" ? outside.path() : outside.path() / "logs",
                                              dir_.path() / planted);
    testing::internal::CaptureStderr();
    Support::Status last;
    for (int i = 0; i < 12'000; ++i) last = writer.write(std::string(99, 'x') + "\n", nullptr, i % 1000 == 0);
    (void)writer.wait_idle(std::chrono::seconds(60));
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(last);
    const std::string link = (dir_.path() / planted).string();
    EXPECT_EQ(last.error().text, "refused " + link + ": it is a link, which is not followed");
    EXPECT_NE(said.find("log file unwritable, lines are dropped: refused " + link), std::string::npos) << said;
    EXPECT_EQ(LogTest::names_in(outside.path()), std::vector<std::string>{"logs"});
    EXPECT_TRUE(std::filesystem::is_empty(outside.path() / "logs"));
    std::filesystem::remove(dir_.path() / planted);
    std::filesystem::remove_all(dir_.path() / "kept");
  }
}

TEST_F(RotatingWriterTest, BackupCountKeepsOnlyTheNewest) {
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1);
  const std::string all = write_lines(writer, 2'300'000);  // two rotations
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(60)));

  const auto backups = backups_in(logs_);
  ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(backups);
  EXPECT_TRUE(std::regex_match(backups[0], kBackupName)) << backups[0];
  const std::string kept = LogTest::gunzip(logs_ / backups[0]) + LogTest::read_file(logs_ / "quorvex_Featrix.txt");
  ASSERT_LE(kept.size(), all.size());
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));  // the second part, not the first
  EXPECT_EQ(kept.size(), all.size() - kLimit / 100 * 100);
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondNeverOverwriteABackup) {
  const TestSupport::ManualClock frozen;  // every rotation sees the same instant
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 3, frozen);
  const std::string all = write_lines(writer, 3'300'000);  // three rotations
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(60)));

  const auto backups = backups_in(logs_);  // sorted: oldest stamp first
  ASSERT_EQ(backups.size(), 3u) << ::testing::PrintToString(backups);
  std::string kept;
  for (const auto& name : backups) kept += LogTest::gunzip(logs_ / name);
  EXPECT_EQ(kept + LogTest::read_file(logs_ / "quorvex_Featrix.txt"), all);
}

TEST_F(RotatingWriterTest, LinesWaitForTheFlusherAndAnAtOnceLineTakesEverythingBeforeIt) {
  GatedSleeper pauses;
  // A console on a file, fully buffered like stdout on a pipe.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> console(std::fopen((dir_.path() / "console").c_str(), "w"),
                                                          &std::fclose);
  ASSERT_TRUE(console);
  std::setvbuf(console.get(), nullptr, _IOFBF, 1 << 16);
  const auto shown = [&] { return LogTest::read_file(dir_.path() / "console"); };
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1, Support::system_clock(), pauses);
  ASSERT_TRUE(writer.write("first\n", console.get()).ok());
  ASSERT_TRUE(writer.write("second\n").ok());
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), "");  // one write(2) later, not one a line
  EXPECT_EQ(shown(), "");
  const auto in_file = [&](const std::string& text) {
    return [&, text] { return LogTest::read_file(logs_ / "quorvex_Featrix.txt") == text; };
  };
  ASSERT_TRUE(pauses.end_one_pause(in_file("first\nsecond\n")));
  EXPECT_EQ(shown(), "first\n");
  EXPECT_LE(pauses.longest(), Logger::kFlushEvery);
  EXPECT_LE(Logger::kFlushEvery, std::chrono::milliseconds(100));

  ASSERT_TRUE(writer.write("third\n", console.get()).ok());
  ASSERT_TRUE(writer.write("urgent\n", console.get(), true).ok());  // no pause ended
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), "first\nsecond\nthird\nurgent\n");
  EXPECT_EQ(shown(), "first\nthird\nurgent\n");

  // After a flush the flusher idles; the next line wakes it again.
  ASSERT_TRUE(writer.write("later\n", console.get()).ok());
  ASSERT_TRUE(pauses.end_one_pause(in_file("first\nsecond\nthird\nurgent\nlater\n")));
  EXPECT_EQ(shown(), "first\nthird\nurgent\nlater\n");
}

// A pause that ends at once: the flusher writes as often as lines come.
class NoPause final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::this_thread::yield();
    return !stop.stop_requested();
  }
};

// Threads write bursts of lines while the flusher writes them out; after
// each burst the flusher alone, with no flush asked for, brings every line
// to the file: none is left waiting for a wake that never comes, none comes
// twice, and each thread's lines keep their order.
TEST_F(RotatingWriterTest, LinesOfManyThreadsReachTheFileThroughTheFlusherOnceAndInOrder) {
  NoPause pauses;
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1, Support::system_clock(), pauses);
  constexpr int kThreads = 4;
  constexpr int kBursts = 100;
  constexpr int kLines = 50;
  const auto file = [&] { return LogTest::read_file(logs_ / "quorvex_Featrix.txt"); };
  for (int burst = 0; burst < kBursts; ++burst) {
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&writer, t, burst] {
          for (int i = 0; i < kLines; ++i) {
            EXPECT_TRUE(writer.write(std::to_string(t) + " " + std::to_string(burst * kLines + i) + "\n").ok());
          }
        });
      }
    }
    const size_t expected_lines = static_cast<size_t>((burst + 1) * kThreads * kLines);
    std::string text = file();
    for (int i = 0; i < 500 && LogTest::lines_of(text).size() < expected_lines; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = file();
    }
    const auto lines = LogTest::lines_of(text);
    ASSERT_EQ(lines.size(), expected_lines) << "burst " << burst;
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      const size_t blank = line.find(' ');
      ASSERT_NE(blank, std::string::npos) << line;
      const int t = std::stoi(line.substr(0, blank));
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(std::stoi(line.substr(blank + 1)), next[t]++) << "thread " << t;
    }
  }
}

TEST_F(RotatingWriterTest, AFullBufferIsWrittenBeforeItOverflowsAndALongerLineGoesStraightOut) {
  GatedSleeper pauses;  // never ends: only the buffer's size makes it write
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1, Support::system_clock(), pauses);
  const std::string line(1000, 'b');
  std::string all;
  while (all.size() + 1001 <= Logger::kLineBufferBytes) {
    ASSERT_TRUE(writer.write(line + "\n").ok());
    all += line + "\n";
  }
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), "");
  ASSERT_TRUE(writer.write(line + "\n").ok());  // does not fit: the buffer goes first
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), all);
  all += line + "\n";
  const std::string huge(Logger::kLineBufferBytes + 1, 'h');
  ASSERT_TRUE(writer.write(huge).ok());
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), all + huge);
}

// The disk fills while the writer runs (a file-size limit, which fails
// writes as a full disk does): many lost lines, buffered and flushed or
// written at once, give one warning; once the disk has room again and
// lines reach the file, the next fill is warned about anew. The writer
// goes on throughout.
TEST_F(RotatingWriterTest, AFullDiskIsWarnedAboutOnceUntilLinesReachTheFileAgain) {
  GatedSleeper pauses;  // never ends: the test flushes, as the flusher would
  Logger::RotatingWriter writer("data/logs/quorvex_Featrix.txt", 1, 1, Support::system_clock(), pauses);
  // Larger than the captured standard error will grow, which the limit
  // must not cut.
  const std::string early(8000, 'e');
  ASSERT_TRUE(writer.write(early + "\n", nullptr, true));
  const auto size = [&] { return std::filesystem::file_size(logs_ / "quorvex_Featrix.txt"); };
  const auto lose_lines = [&] {
    TestSupport::FileSizeLimit full(size());
    for (int i = 0; i < 50; ++i) {
      const bool at_once = i % 2 == 0;
      const Support::Status taken = writer.write("lost\n", nullptr, at_once);
      EXPECT_EQ(taken.ok(), !at_once);  // a buffered line fails at the flush
      if (!at_once) {
        EXPECT_FALSE(writer.flush());
      }
    }
  };
  testing::internal::CaptureStderr();
  lose_lines();
  const std::string first = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(writer.write("room again\n", nullptr, true));
  testing::internal::CaptureStderr();
  lose_lines();
  const std::string second = testing::internal::GetCapturedStderr();

  const std::string warning = "log file unwritable, lines are dropped: write " +
                              (logs_ / "quorvex_Featrix.txt").string() + ": File too large\n";
  EXPECT_EQ(first, warning);
  EXPECT_EQ(second, warning);
  EXPECT_EQ(LogTest::read_file(logs_ / "quorvex_Featrix.txt"), early + "\nroom again\n");
  ASSERT_TRUE(writer.write("last\n", nullptr, true));
}

}  // namespace
