// What the console says of a failed child: the error line of its log, the
// secrets masked, and the count of failures at start.

#include <gtest/gtest.h>

#include "ChildFailure.h"

namespace launcher {
namespace {
using namespace std::chrono_literals;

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
  for (const auto& c : cases) EXPECT_EQ(last_error_line(c.log), c.line) << c.log;
  EXPECT_EQ(last_line("first\nlast words\n\n  \n"), "last words");
  EXPECT_EQ(last_line(""), "");
}

TEST(ChildFailure, ShownTextMasksSecretsAndControlCharacters) {
  EXPECT_EQ(shown_text("key k3y-123 refused, k3y-123 again\n", {"k3y-123", ""}), "key **** refused, **** again\\n");
  std::string shown = shown_text(std::string(1000, 'x'), {});
  EXPECT_EQ(shown.size(), kShownLineBytes + 3);
}

TEST(ChildFailure, LogFilesOfThePrograms) {
  EXPECT_EQ(child_log_files("lib/Cognira", {}), std::vector<std::filesystem::path>{"data/logs/quorvex_Engine_infer"});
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
  FailureStreaks s;
  EXPECT_EQ(s.failed("lib/Cognira", 5s), 1);
  EXPECT_EQ(s.failed("lib/Intakor", 5s), 1);  // per program
  EXPECT_EQ(s.failed("lib/Cognira", 59s), 2);
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 3);
  // A run of a minute or more breaks the streak; so does a good end.
  EXPECT_EQ(s.failed("lib/Cognira", 60s), 0);
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 1);
  s.ended_well("lib/Cognira");
  EXPECT_EQ(s.failed("lib/Cognira", 1s), 1);
}

}  // namespace
}  // namespace launcher
