// The dated alert log and the alert log: names and lines across local
// midnight, the seven-day clean-up at its edge, whole lines under
// concurrent appends and clean-ups that race.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "AlertLog.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Local time three hours east of UTC for every case of this file.
class AlertLogTest : public ::testing::Test {
 protected:
  AlertLogTest() : tz_("TZ", "QVX-3") { ::tzset(); }

  std::string root() const { return dir_.path().string() + "/"; }
  std::vector<std::string> lines(const std::string& file) const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A file under data/logs/ last modified `age` before `now`.
  void old_file(const std::string& name, Support::Clock::time_point now, std::chrono::seconds age) {
    const fs::path p = dir_.write("data/logs/" + name, "old\n");
    fs::last_write_time(p, std::chrono::file_clock::from_sys(now - age));
  }
  bool exists(const std::string& file) const { return fs::exists(dir_.path() / file); }

  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }  // after tz_ has put TZ back
  } zone_reset_;
  TestSupport::ScopedEnv tz_;
  TestSupport::TempDir dir_{"alertlog"};
  std::ostringstream console_;
};

// 2026-03-14 23:59:59 local (20:59:59 UTC).
const Support::Clock::time_point kBeforeMidnight{std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 20h +
                                                 59min + 59s};

TEST_F(AlertLogTest, DatedFileAndLinesFollowTheLocalDateAcrossMidnight) {
  TestSupport::ManualClock clock(kBeforeMidnight);
  AlertLog log(root(), clock, &console_);
  log.ilog("QVXAlerts", "[!] Alert Detected! MQTT msg sent! HealthScore: 0.42");
  clock.advance(1s);
  log.ilog("QVXAlerts", "second");
  log.logging_To_Disk("CPU is down");

  EXPECT_EQ(lines("data/logs/quorvex-QVXAlerts-2026-03-14.log"),
            std::vector<std::string>{"2026/03/14 23:59:59 [!] Alert Detected! MQTT msg sent! HealthScore: 0.42"});
  EXPECT_EQ(lines("data/logs/quorvex-QVXAlerts-2026-03-15.log"), std::vector<std::string>{"2026/03/15 00:00:00 second"});
  EXPECT_EQ(lines("data/logs/QVXAlerts.log"), std::vector<std::string>{"2026/03/15 00:00:00 QVXAlert: CPU is down"});
  EXPECT_EQ(AlertLog::dated_file("QVXAlerts", kBeforeMidnight), "data/logs/quorvex-QVXAlerts-2026-03-14.log");

  // An existing file gets one line more at its end; a line stays one line.
  log.logging_To_Disk("two\nlines");
  EXPECT_EQ(lines("data/logs/QVXAlerts.log"),
            (std::vector<std::string>{"2026/03/15 00:00:00 QVXAlert: CPU is down",
                                      "2026/03/15 00:00:00 QVXAlert: two\\nlines"}));
  const std::string shown = console_.str();
  EXPECT_NE(shown.find("Logged: CPU is down\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Logged: QVXAlert:"), std::string::npos) << shown;
  // Only those lines: no working folder for each.
  std::istringstream console_lines(shown);
  for (std::string line; std::getline(console_lines, line);) EXPECT_EQ(line.rfind("Logged: ", 0), 0u) << line;
}

TEST_F(AlertLogTest, FilesAndTheFolderAreCreatedWithMode0644) {
  const mode_t old = ::umask(0);
  TestSupport::ManualClock clock(kBeforeMidnight);
  AlertLog log(root(), clock, &console_);
  EXPECT_FALSE(exists("data"));
  log.logging_To_Disk("first of the run");  // data/logs/ missing: made
  log.ilog("QVXAlerts", "dated");
  ::umask(old);
  for (const char* f : {"data/logs/QVXAlerts.log", "data/logs/quorvex-QVXAlerts-2026-03-14.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path() / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  // A file that cannot be opened is an error of appendlog.
  fs::create_directories(dir_.path() / "data/logs/blocked.log");
  auto st = log.appendlog("data/logs/blocked.log", "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("blocked.log"), std::string::npos);
}

// data/logs that cannot be written (a file where the folder belongs): each
// kind of line is lost with one warning per cause, however many follow, and
// the caller goes on; once the folder is there again the lines are
// written, and the next failure is warned about anew.
TEST_F(AlertLogTest, ALineThatCannotBeWrittenIsWarnedAboutOncePerCauseAndTheCallerGoesOn) {
  TestSupport::ManualClock clock(kBeforeMidnight);
  std::vector<std::string> warnings;
  AlertLog log(root(), clock, &console_, [&](const std::string& line) { warnings.push_back(line); });
  dir_.write("data", "a file where the folder belongs\n");
  for (int i = 0; i < 3; ++i) {
    log.logging_To_Disk("x");
    log.ilog("QVXAlerts", "y");
  }
  ASSERT_EQ(warnings.size(), 3u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("Alert log line not written (cannot open " + root() + "data/logs/QVXAlerts.log: Not a directory)"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("quorvex-QVXAlerts-2026-03-14.log: Not a directory)"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[2].find("Old alert logs not cleaned up: cannot list"), std::string::npos) << warnings[2];
  EXPECT_EQ(console_.str().find("Logged:"), std::string::npos);

  fs::remove(dir_.path() / "data");
  log.logging_To_Disk("back");
  EXPECT_EQ(lines("data/logs/QVXAlerts.log"), std::vector<std::string>{"2026/03/14 23:59:59 QVXAlert: back"});
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[3], "Alert log lines are written again");
  fs::remove_all(dir_.path() / "data");
  dir_.write("data", "again\n");
  log.logging_To_Disk("x");
  EXPECT_EQ(warnings.size(), 5u);
}

// data/logs swapped for a link to another folder after the first lines:
// neither log is written there, nothing is made or cleaned up there, and
// the loss is warned about with the link named; the caller goes on.
TEST_F(AlertLogTest, ALinkPlantedAtTheLogFolderIsNeverFollowed) {
  TestSupport::ManualClock clock(kBeforeMidnight);
  std::vector<std::string> warnings;
  AlertLog log(root(), clock, &console_, [&](const std::string& line) { warnings.push_back(line); });
  log.logging_To_Disk("first");
  log.ilog("QVXAlerts", "first");
  ASSERT_EQ(lines("data/logs/QVXAlerts.log").size(), 1u);
  TestSupport::TempDir outside{"alertlog-outside"};
  const fs::path elsewhere = outside.write("quorvex-QVXAlerts-2026-01-01.log", "not ours\n");
  fs::last_write_time(elsewhere, std::chrono::file_clock::from_sys(kBeforeMidnight - kAlertLogKeep - 1h));
  fs::rename(dir_.path() / "data/logs", dir_.path() / "data/kept");
  fs::create_directory_symlink(outside.path(), dir_.path() / "data/logs");
  for (int i = 0; i < 3; ++i) {
    log.logging_To_Disk("second");
    log.ilog("QVXAlerts", "second");
  }
  const auto appended = log.appendlog(kAlertLogFile, "third");
  ASSERT_FALSE(appended);
  const std::string refusal = "refused " + root() + "data/logs: it is a link, which is not followed";
  EXPECT_EQ(appended.error().text, refusal);
  // Nothing made there, and nothing cleaned up there either.
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside.path())) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"quorvex-QVXAlerts-2026-01-01.log"});
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find(refusal), std::string::npos) << warnings[0];
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("Alert log line not written"); }),
            1);
  EXPECT_EQ(lines("data/kept/QVXAlerts.log"), std::vector<std::string>{"2026/03/14 23:59:59 QVXAlert: first"});
}

// A link planted at either log's name, to a file outside the root: the
// target is never written, the line is lost with a warning.
TEST_F(AlertLogTest, ALinkAtALogsNameIsRefused) {
  TestSupport::ManualClock clock(kBeforeMidnight);
  std::vector<std::string> warnings;
  AlertLog log(root(), clock, &console_, [&](const std::string& line) { warnings.push_back(line); });
  TestSupport::TempDir outside{"alertlog-outside"};
  const fs::path target = outside.write("target", "keep me\n");
  fs::create_directories(dir_.path() / "data/logs");
  fs::create_symlink(target, dir_.path() / kAlertLogFile);
  fs::create_symlink(target, dir_.path() / AlertLog::dated_file("QVXAlerts", kBeforeMidnight));
  log.logging_To_Disk("x");
  log.ilog("QVXAlerts", "y");
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me\n");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("QVXAlerts.log: it is a link, which is not followed"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("it is a link, which is not followed"), std::string::npos) << warnings[1];
  auto st = log.appendlog(kAlertLogFile, "z");
  EXPECT_FALSE(st);
}

TEST_F(AlertLogTest, CleanUpKeepsSevenDaysExactlyAndRemovesWhatIsOlder) {
  const auto now = kBeforeMidnight;
  old_file("quorvex-QVXAlerts-2026-03-07.log", now, 168h);
  old_file("quorvex-QVXAlerts-2026-03-06.log", now, 168h + 1s);
  old_file("QVXAlerts.log", now, 168h);
  old_file("quorvex_Dispatra.txt", now, 1000h);  // another log's file
  TestSupport::ManualClock clock(now);
  AlertLog log(root(), clock, &console_);
  log.ilog("QVXAlerts", "new");
  EXPECT_TRUE(exists("data/logs/quorvex-QVXAlerts-2026-03-07.log"));
  EXPECT_FALSE(exists("data/logs/quorvex-QVXAlerts-2026-03-06.log"));
  EXPECT_TRUE(exists("data/logs/QVXAlerts.log"));
  EXPECT_TRUE(exists("data/logs/quorvex_Dispatra.txt"));
  EXPECT_TRUE(exists("data/logs/quorvex-QVXAlerts-2026-03-14.log"));
  EXPECT_NE(console_.str().find("Deleting quorvex-QVXAlerts-2026-03-06.log which is 168h0m1s old\n"),
            std::string::npos)
      << console_.str();

  // A second on, the alert log idle for seven days goes too.
  clock.advance(1s);
  log.ilog("QVXAlerts", "newer");
  EXPECT_FALSE(exists("data/logs/quorvex-QVXAlerts-2026-03-07.log"));
  EXPECT_FALSE(exists("data/logs/QVXAlerts.log"));
  EXPECT_TRUE(exists("data/logs/quorvex_Dispatra.txt"));
  EXPECT_NE(console_.str().find("Deleting QVXAlerts.log which is 168h0m1s old\n"), std::string::npos)
      << console_.str();
  // The next alert of the state machine starts it again.
  log.logging_To_Disk("back");
  EXPECT_EQ(lines("data/logs/QVXAlerts.log").size(), 1u);
}

TEST_F(AlertLogTest, AgeText) {
  EXPECT_EQ(AlertLog::age_text(170h + 2min + 5500ms), "170h2m5.5s");
  EXPECT_EQ(AlertLog::age_text(168h), "168h0m0s");
  EXPECT_EQ(AlertLog::age_text(2min), "2m0s");
  EXPECT_EQ(AlertLog::age_text(5250ms), "5.25s");
  EXPECT_EQ(AlertLog::age_text(1s + 1ns), "1.000000001s");
}

TEST_F(AlertLogTest, ConcurrentAppendsLandAsWholeLinesEachOnce) {
  TestSupport::ManualClock clock(kBeforeMidnight - 1h);
  AlertLog log(root(), clock, &console_);
  constexpr int kThreads = 8, kLines = 1000;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string text = "writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                   std::string(static_cast<std::size_t>(40 + (i % 7) * 60), 'x');
          if (i % 2 == 0) {
            log.ilog("QVXAlerts", text);
          } else {
            log.logging_To_Disk(text);
          }
        }
      });
    }
  }
  // Each line exactly as written: stamp, prefix by kind, writer, number
  // and its run of x of the length that number gives.
  std::set<std::pair<int, int>> seen;
  std::size_t total = 0;
  for (const char* f : {"data/logs/quorvex-QVXAlerts-2026-03-14.log", "data/logs/QVXAlerts.log"}) {
    const bool alert_log = std::string(f) == "data/logs/QVXAlerts.log";
    for (const std::string& l : lines(f)) {
      int t = -1, i = -1, used = 0;
      const std::string head = std::string("2026/03/14 22:59:59 ") + (alert_log ? "QVXAlert: " : "");
      ASSERT_EQ(l.compare(0, head.size(), head), 0) << l.substr(0, 80);
      ASSERT_EQ(std::sscanf(l.c_str() + head.size(), "writer %d line %d %n", &t, &i, &used), 2) << l.substr(0, 80);
      EXPECT_EQ(i % 2 == 1, alert_log) << l.substr(0, 80);  // in the file of its kind
      EXPECT_EQ(l.substr(head.size() + static_cast<std::size_t>(used)),
                std::string(static_cast<std::size_t>(40 + (i % 7) * 60), 'x'))
          << l.substr(0, 80);
      EXPECT_TRUE(seen.insert({t, i}).second) << "twice: " << l.substr(0, 80);
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(AlertLogTest, CleanUpsRacingOnOneOldFileAllGoOn) {
  const auto now = kBeforeMidnight;
  TestSupport::ManualClock clock(now);
  AlertLog log(root(), clock, &console_);
  for (int round = 0; round < 20; ++round) {
    old_file("quorvex-QVXAlerts-2026-01-01.log", now, 2000h);
    old_file("QVXAlerts.log", now, 2000h);
    std::vector<std::jthread> cleaners;
    for (int t = 0; t < 8; ++t) cleaners.emplace_back([&] { log.del_old("QVXAlerts"); });
    cleaners.clear();
    EXPECT_FALSE(exists("data/logs/quorvex-QVXAlerts-2026-01-01.log"));
    EXPECT_FALSE(exists("data/logs/QVXAlerts.log"));
  }
  // A remove refused for another reason (an old folder that is not empty)
  // warns, and the entries after it in name order still go.
  dir_.write("data/logs/QVXAlerts-held/inner.log", "x\n");
  fs::last_write_time(dir_.path() / "data/logs/QVXAlerts-held", std::chrono::file_clock::from_sys(now - 2000h));
  old_file("quorvex-QVXAlerts-2026-01-01.log", now, 2000h);
  testing::internal::CaptureStdout();
  log.del_old("QVXAlerts");
  const std::string warned = testing::internal::GetCapturedStdout();
  EXPECT_NE(warned.find("QVXAlerts-held not removed"), std::string::npos) << warned;
  EXPECT_TRUE(exists("data/logs/QVXAlerts-held/inner.log"));
  EXPECT_FALSE(exists("data/logs/quorvex-QVXAlerts-2026-01-01.log"));

  // A folder that cannot be listed only warns.
  fs::remove_all(dir_.path() / "data");
  log.del_old("QVXAlerts");
  log.ilog("QVXAlerts", "still running");
  EXPECT_EQ(lines("data/logs/quorvex-QVXAlerts-2026-03-14.log").size(), 1u);
}

}  // namespace
}  // namespace Dispatra
