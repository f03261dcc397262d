// The launcher's dated log and the purge of old log files.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "LauncherLog.h"
#include "support/FileSizeLimit.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// Runs the test in UTC so local dates are known.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override { tzset(); }
  TestSupport::ScopedEnv tz_{"TZ", "UTC"};
};

system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm));
}

void set_mtime(const fs::path& p, system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

using LauncherLogTest = UtcZone;

TEST_F(LauncherLogTest, PrefixesAreCaseSensitive) {
  EXPECT_EQ(level_prefix("Error"), "[!] ");
  EXPECT_EQ(level_prefix("Info"), "[-] ");
  EXPECT_EQ(level_prefix("Alert"), "[*] ");
  EXPECT_EQ(level_prefix("info"), "");
  EXPECT_EQ(level_prefix(""), "");
  EXPECT_EQ(format_log_line(utc(2024, 3, 5, 7, 8, 9), "text", "Error"), "2024/03/05 07:08:09 [!] text\n");
}

TEST_F(LauncherLogTest, LinesAfterMidnightGoToTheNextDaysFile) {
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock(utc(2024, 12, 31, 23, 59, 59));
  LauncherLog log(dir.path(), clock);
  log.ilog("last of the year", "Info");
  clock.advance(seconds(1));
  log.ilog("first of the year", "info");
  EXPECT_EQ(dir.read("quorvex-main-2024-12-31.log"), "2024/12/31 23:59:59 [-] last of the year\n");
  EXPECT_EQ(dir.read("quorvex-main-2025-01-01.log"), "2025/01/01 00:00:00 first of the year\n");
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "quorvex-main-2025-01-01.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// A full disk under the log: every lost line is no longer silent, but told
// once per cause, and nothing of a line is left half written.
TEST_F(LauncherLogTest, ALineThatCannotBeWrittenIsToldOncePerCause) {
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock(utc(2024, 3, 5, 7, 8, 9));
  LauncherLog log(dir.path() / "logs", clock);
  std::vector<std::string> told;
  log.set_failure_report([&](const std::string& line) { told.push_back(line); });
  fs::create_directories(dir.path() / "logs");
  log.ilog("first", "Info");
  EXPECT_TRUE(told.empty());
  const std::string file = (dir.path() / "logs/quorvex-main-2024-03-05.log").string();
  const auto before = fs::file_size(file);
  {
    // Room for part of one more line only.
    TestSupport::FileSizeLimit full(before + 10);
    for (int i = 0; i < 5; ++i) log.ilog("a line longer than the room that is left", "Error");
  }
  EXPECT_EQ(fs::file_size(file), before);  // the part written was taken back
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "[!] The launcher's log lines are lost: cannot write " + file + ": File too large");
  // Another cause is told too; the next day's file is the same cause.
  fs::remove_all(dir.path() / "logs");
  log.ilog("no folder", "Info");
  clock.advance(std::chrono::hours(24));
  log.ilog("no folder the next day", "Info");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_NE(told[1].find(": No such file or directory"), std::string::npos) << told[1];
}

TEST_F(LauncherLogTest, PurgeRemovesOnlyLogsOlderThan48Hours) {
  TestSupport::TempDir dir;
  const auto now = utc(2024, 6, 10, 12, 0, 0);
  struct File {
    const char* name;
    system_clock::duration age;
    bool kept;
  } files[] = {
      {"exactly48h.log", std::chrono::hours(48), true},
      {"older.log", std::chrono::hours(48) + seconds(1), false},
      {"redis-server.log", std::chrono::hours(100), false},
      {"quorvex_Featrix.log.gz", std::chrono::hours(100), true},  // extension ".gz"
      {"notes.txt", std::chrono::hours(100), true},
      {"young.log", seconds(5), true},
  };
  for (const auto& f : files) {
    dir.write(f.name, "x");
    set_mtime(dir.path() / f.name, now - f.age);
  }
  PurgeResult r = purge_old_logs(Support::UnderRoot{dir.path().string(), ""}, now);
  EXPECT_TRUE(r.listed);
  EXPECT_EQ(r.removed, 2);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), f.kept) << f.name;
}

TEST_F(LauncherLogTest, PurgeTaskLogsAndRetriesWhenTheFolderCannotBeListed) {
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock(utc(2024, 6, 10, 12, 0, 0));
  fs::path logs = dir.path() / "logs";
  LauncherLog log(logs, clock);

  // A sleeper that lets two periods pass, creating the folder in between.
  struct TwoPeriods : Support::Sleeper {
    TestSupport::ManualClock& clock;
    fs::path logs;
    std::stop_source& source;
    int calls = 0;
    TwoPeriods(TestSupport::ManualClock& c, fs::path l, std::stop_source& s)
        : clock(c), logs(std::move(l)), source(s) {}
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token) override {
      EXPECT_EQ(d, kPurgePeriod);
      clock.advance(d);
      if (++calls == 1) fs::create_directories(logs);
      else source.request_stop();
      return calls < 2;
    }
  };
  std::stop_source source;
  TwoPeriods sleeper(clock, logs, source);
  run_log_purge(log, Support::in_working_root(logs.string()), clock, sleeper, source.get_token());
  EXPECT_EQ(sleeper.calls, 2);
  // The first pass could not list the folder (and could not log either);
  // the second did both.
  EXPECT_NE(dir.read("logs/quorvex-main-2024-06-11.log").find("[-] Old log files deleted"),
            std::string::npos);
}

// The purge task while it runs, every pause on a gate the test opens: a
// link planted at data/logs or at data/ between two passes. Before, the
// pass listed and removed by path, so it purged the old .log files of the
// link's target, while the launcher's own appends refused the link. Now
// the pass is refused and said, the target's files are left, and the task
// purges again once the folder is a folder.
class PurgeDuringTheRun : public UtcZone, public ::testing::WithParamInterface<const char*> {
 protected:
  // Each pause waits until the test lets one more pass go (or the stop).
  struct Gate : Support::Sleeper {
    std::mutex mutex;
    std::condition_variable_any cv;
    int passes = 0;   // passes ended (each ends in a pause)
    int allowed = 1;  // passes the test has let go
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
      EXPECT_EQ(d, kPurgePeriod);
      std::unique_lock lock(mutex);
      ++passes;
      cv.notify_all();
      return cv.wait(lock, stop, [&] { return passes < allowed; });
    }
    // Lets one more pass go and waits (bounded) until it has ended.
    bool next_pass() {
      std::unique_lock lock(mutex);
      const int target = ++allowed;
      cv.notify_all();
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= target; });
    }
    bool first_pass() {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= 1; });
    }
  };

  void old_log(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    set_mtime(file, clock.now() - std::chrono::hours(100));
  }
  std::string launcher_lines() const { return dir.read("launcher/quorvex-main-2024-06-10.log"); }

  TestSupport::TempDir dir;
  TestSupport::ManualClock clock{utc(2024, 6, 10, 12, 0, 0)};
};

TEST_P(PurgeDuringTheRun, ALinkPlantedBetweenPassesIsRefusedAndItsTargetKept) {
  const std::string at = GetParam();
  const fs::path root = dir.path();
  LauncherLog log(root / "launcher", clock);
  fs::create_directories(root / "launcher");
  old_log(root / "data/logs/first.log");
  Gate gate;
  std::jthread task([&](std::stop_token stop) {
    run_log_purge(log, Support::UnderRoot{root.string(), "data/logs"}, clock, gate, stop);
  });
  ASSERT_TRUE(gate.first_pass());
  EXPECT_FALSE(fs::exists(root / "data/logs/first.log"));

  // The link, to a folder holding old logs of someone else's.
  fs::remove_all(root / at);
  const fs::path target = root / "elsewhere" / (at == std::string("data") ? "data" : "logs");
  const fs::path theirs = at == std::string("data") ? target / "logs/theirs.log" : target / "theirs.log";
  old_log(theirs);
  fs::create_directory_symlink(target, root / at);
  ASSERT_TRUE(fs::exists(root / "data/logs/theirs.log"));  // as a path sees it
  ASSERT_TRUE(gate.next_pass());
  EXPECT_TRUE(fs::exists(theirs)) << "purged through the link at " << at;
  const std::string refused = "[!] Old log files not deleted: refused " + (root / at).string() +
                              ": it is a link, which is not followed\n";
  EXPECT_NE(launcher_lines().find(refused), std::string::npos) << launcher_lines();

  // A folder again: the next pass purges in it.
  fs::remove(root / at);
  old_log(root / "data/logs/later.log");
  ASSERT_TRUE(gate.next_pass());
  EXPECT_FALSE(fs::exists(root / "data/logs/later.log"));
  EXPECT_TRUE(fs::exists(theirs));
  task.request_stop();
}

INSTANTIATE_TEST_SUITE_P(LinkAt, PurgeDuringTheRun, ::testing::Values("data/logs", "data"),
                         [](const auto& c) { return std::string(c.param == std::string("data") ? "Data" : "DataLogs"); });

// Only regular files are purged: a folder, a link or a FIFO named *.log is
// none of the purge's (a link's target least of all).
TEST_F(LauncherLogTest, PurgeRemovesOnlyRegularFiles) {
  TestSupport::TempDir dir;
  const auto now = utc(2024, 6, 10, 12, 0, 0);
  const auto old = now - std::chrono::hours(100);
  dir.write("outside/target.log", "x");
  set_mtime(dir.path() / "outside/target.log", old);
  fs::create_directories(dir.path() / "logs/folder.log");
  set_mtime(dir.path() / "logs/folder.log", old);
  fs::create_symlink(dir.path() / "outside/target.log", dir.path() / "logs/link.log");
  ASSERT_EQ(::mkfifo((dir.path() / "logs/fifo.log").c_str(), 0600), 0);
  set_mtime(dir.path() / "logs/fifo.log", old);
  dir.write("logs/plain.log", "x");
  set_mtime(dir.path() / "logs/plain.log", old);
  PurgeResult r = purge_old_logs(Support::UnderRoot{dir.path().string(), "logs"}, now);
  EXPECT_TRUE(r.listed);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "logs/plain.log"));
  for (const char* kept : {"logs/folder.log", "logs/link.log", "logs/fifo.log", "outside/target.log"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / kept))) << kept;
  }
}

}  // namespace
}  // namespace launcher
