#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "LogFiles.h"
#include "Logging_Core/RotatingWriter.h"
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

}  // namespace
