// What the console says of a failed child: the error line of its log, the
// secrets masked, and the count of failures at start.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include "ChildFailure.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
using namespace std::chrono_literals;

// Checks how a failed child's log, error output and raw wait status become the text a person reads
// on the console. The line pickers and the masking come first on their own, then `end_detail`,
// whose expected texts combine them: one line is chosen, its secrets are masked, and its source is
// named. `failure_line` and `agent_stops_line` then build the full sentence around such parts. The
// last test keeps one `FailureStreaks` object through a series of calls, so each count there
// depends on the calls before it.
TEST(ChildFailure, LastErrorLineOfALog) {
  struct Case {
    const char* log;
    const char* line;
  } cases[] = {
      // The shared logger's levels, with and without microseconds.
      {"2024/05/06 07:08:09.123456 [INFO]: started\n"
       "2024/05/06 07:08:09.223456 [ERROR]: first\n"
       "2024/05/06 07:08:10 [ERROR]: model file data//models//model_1 unreadable: wrong key or damaged\n"
       "2024/05/06 07:08:10 [INFO]: after\n",
       "model file data//models//model_1 unreadable: wrong key or damaged"},
      {"2024/05/06 07:08:09.1 [WARNING]: [-] Unsupported Importer type in config. Currently in config: mqqt\n",
       "[-] Unsupported Importer type in config. Currently in config: mqqt"},
      {"2024/05/06 07:08:09 [ERROR]no blank\n2024/05/06 07:08:09 [Warning]later\n", "later"},
      // Info only, a message that merely mentions a level, an empty error.
      {"2024/05/06 07:08:09 [INFO]: fine\n", ""},
      {"2024/05/06 07:08:09 [INFO]: saw [ERROR]: x\n", ""},
      {"2024/05/06 07:08:09 [ERROR]: \n", ""},
      {"", ""},
  };
  // In the first row the later of two error lines wins although an info line follows it, and its
  // time stamp and level are cut off. Warnings count too, in both spellings shown, and the colon
  // and blank after the bracket may be absent.
  for (const auto& c : cases) EXPECT_EQ(last_error_line(c.log), c.line) << c.log;
  // Lines that are empty or hold just blanks are skipped from the end backwards.
  EXPECT_EQ(last_line("first\nlast words\n\n  \n"), "last words");
  EXPECT_EQ(last_line(""), "");
}

TEST(ChildFailure, ShownTextMasksSecretsAndControlCharacters) {
  // The empty secret must mask nothing, though a plain search for it would match at every
  // position. The final newline comes out as a backslash and an n, which keeps the text on one
  // line.
  EXPECT_EQ(shown_text("key k3y-123 refused, k3y-123 again\n", {"k3y-123", ""}), "key **** refused, **** again\\n");
  std::string shown = shown_text(std::string(1000, 'x'), {});
  // Holds while the limit lies below the 1000 bytes given, so that the text really is cut.
  EXPECT_EQ(shown.size(), kShownLineBytes + 3);
}

// Only an error end carries a line, and the line says where it comes from:
// a clean end or one by a signal from outside is not explained by whatever
// the program's log said last.
TEST(ChildFailure, OnlyAnErrorEndCarriesALineAndSaysWhereItComesFrom) {
  TestSupport::TempDir dir;
  const auto log = dir.write("own.log", "2024/05/06 07:08:09 [INFO]: started\n"
                                        "2024/05/06 07:08:10 [WARNING]: no cloud settings for key k3y\n");
  const auto quiet = dir.write("quiet.log", "2024/05/06 07:08:09 [INFO]: started\n");
  // Taken after both logs are written, so an hour earlier accepts them and an hour later makes
  // them stale. The stamps inside the lines are from 2024 and cannot be what `since` is compared
  // with.
  const auto now = std::chrono::system_clock::now();
  const std::string from_log = "last error line of its log: no cloud settings for key ****";
  const std::string from_output = "last line of its error output: core of **** dumped";
  struct Case {
    const char* name;
    // A raw status as `waitpid` fills it in: W_EXITCODE(3, 0) is exit code 3, W_EXITCODE(0,
    // SIGKILL) an end by that signal.
    int status;
    std::vector<std::filesystem::path> logs;
    std::chrono::system_clock::time_point since;
    std::string text;
    // The log that supplied the line, or the one given when none did. The crash rows pass a fresh
    // log with a warning, yet expect the error output to be quoted.
    std::filesystem::path shown_log;
  } cases[] = {
      {"an error exit, its log's error line", W_EXITCODE(1, 0), {quiet, log}, now - std::chrono::hours(1), from_log, log},
      {"an error exit, no error line in its log", W_EXITCODE(3, 0), {quiet}, now - std::chrono::hours(1), from_output,
       quiet},
      {"an error exit, its log from an earlier run", W_EXITCODE(1, 0), {log}, now + std::chrono::hours(1), from_output,
       log},
      {"an error exit of an outside program", W_EXITCODE(2, 0), {}, now, from_output, ""},
      {"a crash", W_EXITCODE(0, SIGSEGV), {log}, now - std::chrono::hours(1), from_output, log},
      {"an abort", W_EXITCODE(0, SIGABRT), {log}, now - std::chrono::hours(1), from_output, log},
      {"a clean end", W_EXITCODE(0, 0), {log}, now - std::chrono::hours(1), "", log},
      {"killed", W_EXITCODE(0, SIGKILL), {log}, now - std::chrono::hours(1), "", log},
      {"terminated", W_EXITCODE(0, SIGTERM), {log}, now - std::chrono::hours(1), "", log},
      {"interrupted", W_EXITCODE(0, SIGINT), {}, now, "", ""},
  };
  for (const auto& c : cases) {
    const EndDetail d = end_detail(c.status, c.logs, c.since, "first words\ncore of k3y dumped\n\n", {"k3y"});
    EXPECT_EQ(d.text, c.text) << c.name;
    EXPECT_EQ(d.log, c.shown_log) << c.name;
  }
  // An error end that said nothing anywhere.
  EXPECT_EQ(end_detail(W_EXITCODE(0, SIGBUS), {log}, now, "", {}).text, "");
  EXPECT_EQ(failure_line("lib/Analyra", "exit status 1", from_log, "data/logs/quorvex_analytics"),
            "[!] lib/Analyra ended (exit status 1); " + from_log + " (see data/logs/quorvex_analytics)");
  // With an empty detail the "; " goes as well.
  EXPECT_EQ(failure_line("lib/Dispatra", "exit status 0", "", "data/logs/quorvex_Dispatra.txt"),
            "[!] lib/Dispatra ended (exit status 0) (see data/logs/quorvex_Dispatra.txt)");
}

TEST(ChildFailure, LogFilesOfThePrograms) {
  EXPECT_EQ(child_log_files("lib/Cognira", {}), std::vector<std::filesystem::path>{"data/logs/quorvex_Engine_infer"});
  // The arguments matter: `-train` selects another log name for the same program.
  EXPECT_EQ(child_log_files("lib/Cognira", {"-train"}),
            std::vector<std::filesystem::path>{"data/logs/quorvex_Engine_train"});
  EXPECT_EQ(child_log_files("lib/Intakor", {}), std::vector<std::filesystem::path>{"data/logs/quorvex_Intakor_log.txt"});
  EXPECT_EQ(child_log_files("lib/Analyra", {}),
            (std::vector<std::filesystem::path>{"data/logs/quorvex_analytics_infer", "data/logs/quorvex_analytics"}));
  EXPECT_TRUE(child_log_files("lib/Watcher", {}).empty());
}

TEST(ChildFailure, TheLineOfAnEndThatStopsTheAgentNamesWhy) {
  EXPECT_EQ(agent_stops_line("lib/Watcher", "exit status 0", true, 1),
            "[!] The agent stops (status 1): its watchdog lib/Watcher ended (exit status 0)");
  EXPECT_EQ(agent_stops_line("lib/Cognira", "signal: killed", false, 1),
            "[!] The agent stops (status 1): lib/Cognira ended (signal: killed), and in this edition the end of "
            "any program stops it");
}

TEST(ChildFailure, FailuresAtStartInARow) {
  // The bound is exact: 59s still counts as a failure at start, 60s resets to 0.
  FailureStreaks s;
  EXPECT_EQ(s.failed("lib/Cognira", 5s), 1);
  EXPECT_EQ(s.failed("lib/Intakor", 5s), 1);  // per program
  EXPECT_EQ(s.failed("lib/Cognira", 59s), 2);
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 3);
  // A run of a minute or more breaks the streak; so does a good end.
  EXPECT_EQ(s.failed("lib/Cognira", 60s), 0);
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 1);
  s.ended_well("lib/Cognira");
  // Without `ended_well` this would be 2.
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 1);
}

}  // namespace
}  // namespace launcher
