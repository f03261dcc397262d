/*
 * Drives the global loggers against real files in a temporary working directory and compares what
 * reached the log, its backups and the console. The loggers, their flags and the signal
 * dispositions belong to the whole process, so the fixture puts them back after each case. Cases
 * about the end of a process run it in a forked child through EXPECT_EXIT; the parent then reads
 * the files the child left, since both share the working directory. Those cases call Close first,
 * because a fork copies only the calling thread.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogFiles.h"
#include "Logging_Core/Logger.h"
#include "Support_Core/Exit.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Ends in the blank that parts the stamp from the prefix, so a pattern continues directly with the
// bracket.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
const std::string kStampNoMicros = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

class LoggerTest : public ::testing::Test {
 protected:
  // Only reads the dispositions: a null new action makes sigaction report the current one without
  // changing it.
  LoggerTest() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], nullptr, &found_[i]);
  }
  // Leaves the process as the case found it: no file, the default forms,
  // and the signals the set-up takes with their dispositions of before.
  ~LoggerTest() override {
    // This body runs before the members are destroyed, so the log is closed while its folder still
    // exists.
    Logger::Close();
    Logger::Ifmilli = true;
    Logger::IfPrint = true;
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &found_[i], nullptr);
  }
  fs::path logs() const { return dir_.path() / "data/logs"; }
  std::string log_text(const std::string& name) const { return LogTest::read_file(logs() / name); }

  // The order matters: cwd_ is built after dir_ and destroyed before it, so the process has left
  // the folder by the time it is removed.
  TestSupport::TempDir dir_{"qvx-logger"};
  TestSupport::ScopedCwd cwd_{dir_.path()};

 private:
  static constexpr std::array<int, 7> kSignals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
  std::array<struct sigaction, kSignals.size()> found_{};
};

// The program name given to CleanUp acts as a stem: quorvex_analytics also takes
// quorvex_analytics_train and its backups, while quorvex_Engine_train leaves quorvex_Engine_infer
// alone.
TEST_F(LoggerTest, CleanUpRemovesOnlyTheProgramsOwnFiles) {
  struct Case {
    const char* program;
    std::vector<std::string> removed, kept;
  };
  const Case cases[] = {
      {"quorvex_Featrix.txt",
       {"quorvex_Featrix.txt", "quorvex_Featrix-2024-05-06T07-08-09.123.txt.gz"},
       {"quorvex_Dispatra.txt", "quorvex_Dispatra-2024-05-06T07-08-09.123.txt.gz", "quorvex-main-2024-05-06.log"}},
      {"quorvex_analytics",
       {"quorvex_analytics", "quorvex_analytics_train", "quorvex_analytics_infer",
        "quorvex_analytics_train-2024-05-06T07-08-09.123.gz"},
       {"quorvex_Engine_train-2024-05-06T07-08-09.123.gz", "quorvex_Featrix.txt"}},
      {"quorvex_Engine_train",
       {"quorvex_Engine_train", "quorvex_Engine_train-2024-05-06T07-08-09.123.gz"},
       {"quorvex_Engine_infer", "quorvex_Engine_infer-2024-05-06T07-08-09.123.gz"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so files kept by the one before cannot enter its
    // comparison.
    fs::remove_all(logs());
    for (const auto& name : c.removed) dir_.write("data/logs/" + name, "old\n");
    for (const auto& name : c.kept) dir_.write("data/logs/" + name, "old\n");
    ASSERT_TRUE(Logger::CleanUp("data/logs/", c.program).ok()) << c.program;
    std::vector<std::string> kept = c.kept;
    // names_in returns sorted names, and the lists above are not in that order: '-' sorts before
    // '.', so a backup comes ahead of its live file.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(LogTest::names_in(logs()), kept) << c.program;
  }
}

TEST_F(LoggerTest, CleanUpStopsAtAFailedRemovalAndStartUpGoesOn) {
  dir_.write("data/logs/quorvex_Featrix.d/inside", "x");  // a non-empty directory cannot be removed
  const auto status = Logger::CleanUp("data/logs/", "quorvex_Featrix.txt");
  ASSERT_FALSE(status.ok());
  // rfind with position 0 tests for a prefix. Only the start is compared because the rest is the
  // reason for the failure, whose wording is left open.
  EXPECT_EQ(status.error().text.rfind("remove data/logs/quorvex_Featrix.d: ", 0), 0u) << status.error().text;

  ::testing::internal::CaptureStdout();
  // The failed clean-up is reported on standard output but does not fail the set-up, which still
  // returns true and writes its first line.
  EXPECT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Failed to clean up previous session files: remove data/logs/quorvex_Featrix.d: ", 0), 0u)
      << out;
  EXPECT_NE(log_text("quorvex_Featrix.txt").find("Logging directory:"), std::string::npos);
}

// A link at data/logs, to a folder holding files of the program's name:
// the clean-up refuses it and removes nothing there; start-up says so and
// goes on.
TEST_F(LoggerTest, CleanUpRemovesNothingThroughALinkAtTheLogFolder) {
  TestSupport::TempDir outside{"qvx-logger-outside"};
  outside.write("quorvex_Featrix.txt", "not ours\n");
  // The parent has to exist first: creating a symlink does not make missing folders on its path.
  fs::create_directories(dir_.path() / "data");
  fs::create_directory_symlink(outside.path(), dir_.path() / "data/logs");
  const auto status = Logger::CleanUp("data/logs/", "quorvex_Featrix.txt");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text, "refused data/logs: it is a link, which is not followed");
  // The file carries the program's own name, so a clean-up that followed the link would have
  // removed it.
  EXPECT_EQ(LogTest::names_in(outside.path()), std::vector<std::string>{"quorvex_Featrix.txt"});
}

TEST_F(LoggerTest, CleanUpOfAMissingDirectoryMakesTheFallbackDirectoriesPrivate) {
  fs::create_directory(dir_.path() / "run");
  // The fallback lies one level above the working directory. Working from run puts it at data/logs
  // inside the temporary folder, where the stat below looks for it.
  TestSupport::ScopedCwd inside(dir_.path() / "run");
  EXPECT_TRUE(Logger::CleanUp("data/logs/", "quorvex_Featrix.txt").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "data/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // not writable by group or others
}

TEST_F(LoggerTest, LinesCarryStampPrefixAndMessage) {
  // The set-up has to remove this file; if it stayed, its line would come first and the line count
  // below would be one too high.
  dir_.write("data/logs/quorvex_Featrix.txt", "previous session\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  Logger::InfoLogger.Println("took", 2.5, "s");
  Logger::ErrorLogOnly.Printf("%d items", 3);
  Logger::WarningLogOnly.Print("w\n");
  Logger::WarningLogger.Println("trailing ", "blank");
  // With IfPrint off, Info writes to the file alone under the prefix "[INFO]"; with it on, the
  // line also goes to the console and the prefix is "[INFO]: ".
  Logger::IfPrint = false;
  Logger::Info("quiet");
  Logger::IfPrint = true;
  Logger::Info("loud");
  Logger::Ifmilli = false;
  // An error line reaches the file at once, together with those before it, so the log can be read
  // below without a Flush.
  Logger::ErrorLogger.Println("msg");
  const std::string out = ::testing::internal::GetCapturedStdout();

  // Println puts one blank between operands and trims none. "trailing " followed by "blank"
  // therefore shows two blanks, as does the directory line, while Printf and Print add nothing of
  // their own.
  const std::vector<std::string> patterns = {
      kStamp + R"(\[INFO\]Logging directory:  data/logs/quorvex_Featrix\.txt)",
      kStamp + R"(\[INFO\]: took 2\.5 s)",
      kStamp + R"(\[ERROR\]3 items)",
      kStamp + R"(\[Warning\]w)",
      kStamp + R"(\[WARNING\]: trailing  blank)",
      kStamp + R"(\[INFO\]quiet)",
      kStamp + R"(\[INFO\]: loud)",
      kStampNoMicros + R"(\[ERROR\]: msg)",
  };
  const auto lines = LogTest::lines_of(log_text("quorvex_Featrix.txt"));
  ASSERT_EQ(lines.size(), patterns.size()) << log_text("quorvex_Featrix.txt");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
  }
  // The console shows exactly the file-and-console lines, in order.
  const auto shown = LogTest::lines_of(out);
  // Of the eight lines in the file, those at 1, 4, 6 and 7 came from loggers that also print.
  // Comparing them whole shows that both places get the same stamp.
  ASSERT_EQ(shown.size(), 4u) << out;
  EXPECT_EQ(shown[0], lines[1]);
  EXPECT_EQ(shown[1], lines[4]);
  EXPECT_EQ(shown[2], lines[6]);
  EXPECT_EQ(shown[3], lines[7]);
}

// A formatted message of any length comes whole, short and long alike.
TEST_F(LoggerTest, FormattedMessagesOfEveryLengthComeWhole) {
  ASSERT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  const std::vector<std::size_t> lengths = {0, 1, 254, 255, 256, 257, 4000};
  // The length is repeated after the bar, so a message cut at its end is caught as well as one
  // with missing filler: n = 0 gives "|0", n = 4000 ends in "|4000".
  for (std::size_t n : lengths) Logger::ErrorLogOnly.Printf("%s|%zu", std::string(n, 'x').c_str(), n);
  Logger::Flush();
  const auto lines = LogTest::lines_of(log_text("quorvex_Featrix.txt"));
  // One more than the messages, for the directory line that the set-up writes first; hence the i +
  // 1 below.
  ASSERT_EQ(lines.size(), lengths.size() + 1);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::string tail = std::string(lengths[i], 'x') + "|" + std::to_string(lengths[i]);
    EXPECT_TRUE(lines[i + 1].ends_with("[ERROR]" + tail)) << lines[i + 1].substr(0, 80);
  }
}

TEST_F(LoggerTest, BeforeIntializationConsoleLoggersPrintAndFileOnlyOnesAreSilent) {
  ::testing::internal::CaptureStdout();
  Logger::InfoLogger.Println("early", 1);
  Logger::ErrorLogOnly.Println("nowhere");
  Logger::Info("info");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const auto shown = LogTest::lines_of(out);
  ASSERT_EQ(shown.size(), 2u) << out;
  EXPECT_TRUE(std::regex_match(shown[0], std::regex(kStamp + R"(\[INFO\]: early 1)"))) << shown[0];
  EXPECT_TRUE(std::regex_match(shown[1], std::regex(kStamp + R"(\[INFO\]: info)"))) << shown[1];
  // Logging before the set-up must not create the log folder either.
  EXPECT_FALSE(fs::exists(dir_.path() / "data"));
}

TEST_F(LoggerTest, ALineTheFileRefusesIsNotShownAndTheLossIsReportedOnce) {
  // Run one level down, so the fallback directories land inside the temp dir.
  fs::create_directory(dir_.path() / "run");
  TestSupport::ScopedCwd inside(dir_.path() / "run");
  // A plain file in the way makes the open fail for root too, whom permission bits would not stop.
  dir_.write("run/data/logs", "a file where the log directory should be");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The set-up reports success even though nothing can be written; the loss shows only in the
  // notice on standard error.
  EXPECT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  Logger::InfoLogger.Println("not shown");
  Logger::ErrorLogger.Println("nor this");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  const auto notices = LogTest::lines_of(err);
  // Several lines are lost here, yet the notice comes once, so a broken log does not flood
  // standard error.
  ASSERT_EQ(notices.size(), 1u) << err;
  EXPECT_EQ(notices[0].rfind("log file unwritable, lines are dropped: open ", 0), 0u) << err;
}

// Looks through this process's descriptors, which Linux lists as links to the open files. The
// match is on part of the path, so it also finds a file that was deleted while open. A link that
// cannot be read is skipped, and an unreadable listing counts as not open.
bool file_is_open(const std::string& name_part) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.native().find(name_part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LoggerTest, ALaterIntializationClosesTheEarlierFile) {
  ASSERT_TRUE(Logger::Intialization("first.txt", 1, 1));
  // Shows that the search finds an open file at all; without this the later EXPECT_FALSE could
  // pass for the wrong reason.
  ASSERT_TRUE(file_is_open("quorvex_first.txt"));
  ASSERT_TRUE(Logger::Intialization("second.txt", 1, 1));
  Logger::InfoLogOnly.Print("to the second");
  Logger::Flush();
  EXPECT_FALSE(file_is_open("quorvex_first.txt"));
  // Just the directory line of its own set-up: the second message did not land here, and the
  // second clean-up left this file because its name has another stem.
  EXPECT_EQ(LogTest::lines_of(log_text("quorvex_first.txt")).size(), 1u);
  EXPECT_NE(log_text("quorvex_second.txt").find("to the second"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentWritersKeepEveryLineWholeAcrossARotation) {
  ASSERT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  const std::string filler(120, 'x');  // ~8000 * 160 bytes: one rotation on the way
  {
    // The threads join when this vector goes out of scope, so the Flush below comes after their
    // last line.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) Logger::InfoLogOnly.Println("t", t, i, filler);
      });
    }
  }
  Logger::Flush();

  std::string all;
  int backups = 0;
  // Backups hold the older lines, so they are joined first and the live file is added last; the
  // order check below depends on it. A backup that is still uncompressed at this point fails the
  // case.
  for (const auto& name : LogTest::names_in(logs())) {
    if (name == "quorvex_Featrix.txt") continue;
    ASSERT_EQ(name.substr(name.size() - 3), ".gz") << name;
    all += LogTest::gunzip(logs() / name);
    ++backups;
  }
  EXPECT_EQ(backups, 1);
  all += log_text("quorvex_Featrix.txt");

  const std::regex line(kStamp + R"(\[INFO\]t (\d) (\d+) x{120})");
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  for (const auto& text : LogTest::lines_of(all)) {
    if (text.find("Logging directory:") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const int t = std::stoi(m[1]);
    // The pattern accepts any digit, so 8 or 9 would index past the end of next.
    ASSERT_LT(t, kThreads);
    // Each thread numbers its lines from 0. A lost, doubled or swapped line makes the number
    // differ from the counter; lines of different threads may mix freely.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t;  // complete and in order
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines);
}

TEST_F(LoggerTest, ExitFinishesPendingCompressionFirst) {
  Logger::Close();  // no writer thread in the process that forks
  // The child leaves right after the lines that trigger the rotation and does not wait for the
  // compression itself. Each line takes about 239 bytes, so 5500 of them make some 1.3 MB, enough
  // for one rotation.
  EXPECT_EXIT(
      {
        Logger::Intialization("Featrix.txt", 1, 1);
        const std::string filler(200, 'y');
        for (int i = 0; i < 5500; ++i) Logger::InfoLogOnly.Println(i, filler);  // just past 1 MB
        Support::exit_now(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<std::string> backups;
  for (const auto& name : LogTest::names_in(logs())) {
    if (name != "quorvex_Featrix.txt") backups.push_back(name);
  }
  ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(backups);
  ASSERT_EQ(backups[0].substr(backups[0].size() - 3), ".gz");
  // The directory line is the first of the session, so finding it here shows that the backup holds
  // the older part and unpacks.
  EXPECT_NE(LogTest::gunzip(logs() / backups[0]).find("Logging directory:"), std::string::npos);
}

TEST_F(LoggerTest, AnErrorLineIsInTheFileAtOnceWithTheLinesBeforeIt) {
  ASSERT_TRUE(Logger::Intialization("Featrix.txt", 1, 1));
  ::testing::internal::CaptureStdout();
  // Nothing flushes between the error line and the read, so the buffered info line can only be in
  // the file because the error line took it along.
  for (const Logger::LineLogger* error : {&Logger::ErrorLogger, &Logger::ErrorLogOnly}) {
    Logger::InfoLogOnly.Println("before", error->prefix());
    error->Println("failed", error->prefix());
    const std::string text = log_text("quorvex_Featrix.txt");
    EXPECT_NE(text.find("[INFO]before " + std::string(error->prefix())), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(error->prefix()) + "failed"), std::string::npos) << text;
  }
  (void)::testing::internal::GetCapturedStdout();
}

TEST_F(LoggerTest, BufferedLinesReachTheFileOnEveryWayTheProcessEnds) {
  // One way to end the process: end runs in the child, and status judges how the child ended. The
  // name goes into the logged line and ties the text found to this ending.
  struct Ending {
    const char* name;
    std::function<void()> end;
    std::function<bool(int)> status;
  };
  const Ending endings[] = {
      {"exit_now", [] { Support::exit_now(0); }, ::testing::ExitedWithCode(0)},
      {"exit", [] { std::exit(3); }, ::testing::ExitedWithCode(3)},
      {"abort", [] { std::abort(); }, ::testing::KilledBySignal(SIGABRT)},
      {"segv", [] { std::raise(SIGSEGV); }, ::testing::KilledBySignal(SIGSEGV)},
      {"term", [] { std::raise(SIGTERM); }, ::testing::KilledBySignal(SIGTERM)},
  };
  Logger::Close();  // no writer thread in the process that forks
  for (const auto& ending : endings) {
    fs::remove_all(logs());
    EXPECT_EXIT(
        {
          // From the default action, as in a process without the address
          // sanitizer, whose own handler would end a SIGSEGV with a report
          // and status 1 after the logger's flush passed the signal on.
          std::signal(SIGSEGV, SIG_DFL);
          Logger::Intialization("Featrix.txt", 1, 1);
          Logger::InfoLogOnly.Println("last words", ending.name);
          ending.end();
        },
        ending.status, "")
        << ending.name;
    // The parent reads after the child is gone. An info line waits in the buffer, so it is here
    // only if the ending flushed it.
    EXPECT_NE(log_text("quorvex_Featrix.txt").find(std::string("last words ") + ending.name), std::string::npos)
        << ending.name << ": " << log_text("quorvex_Featrix.txt");
  }
}

// A disposition changed after a set-up (set back to the default, as a
// program or a library may do) gets the flush again at the next set-up.
TEST_F(LoggerTest, ALaterIntializationPutsTheFlushBackInFrontOfAChangedDisposition) {
  Logger::Close();  // no writer thread in the process that forks
  // The raise kills the child by SIGSEGV with or without the flush in place, so the exit status
  // cannot tell the two apart; the search in the file below decides. The line is logged after the
  // second set-up, which starts the file anew.
  EXPECT_EXIT(
      {
        Logger::Intialization("Featrix.txt", 1, 1);
        std::signal(SIGSEGV, SIG_DFL);
        Logger::Intialization("Featrix.txt", 1, 1);
        Logger::InfoLogOnly.Println("last words after the second set-up");
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(log_text("quorvex_Featrix.txt").find("last words after the second set-up"), std::string::npos)
      << log_text("quorvex_Featrix.txt");
}

}  // namespace
