/*
 * Drives wait_for_heartbeat with scripted reads and a manual clock, then checks its result, the
 * number of polls, the pauses and the console text. Each case gets a fresh script, clock and
 * stream, so no count carries over.
 */
#include "Heartbeat.h"

#include <gtest/gtest.h>
#include <sstream>

#include "support/ManualClock.h"

namespace Featrix {
namespace {

struct Script {
  std::vector<std::optional<std::string>> reads;  // the last one repeats
  int calls = 0;
  // The closure holds this, so the Script must outlive it and stay where it is. reads needs at
  // least one entry, since size() - 1 would wrap around on an empty list.
  HeartbeatRead reader() {
    return [this]() {
      auto i = std::min<std::size_t>(static_cast<std::size_t>(calls++), reads.size() - 1);
      return reads[i];
    };
  }
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Heartbeat, WaitsForAChangeAtMostTwentyPolls) {
  struct Case {
    const char* what;
    std::vector<std::optional<std::string>> reads;
    bool changed;
    int polls;
    int missing_lines;
  };
  // An absent key counts as 0: nullopt, 0, 0, 3 ends only at the fourth poll, because the first
  // three compare as equal.
  const std::vector<Case> cases = {
      {"absent throughout", {std::nullopt}, false, 20, 20},
      {"present, unchanged", {"17"}, false, 20, 0},
      {"absent, then present", {std::nullopt, "5"}, true, 2, 1},
      {"absent, then present as 0", {std::nullopt, "0", "0", "3"}, true, 4, 1},
      {"changes at the third poll", {"1", "1", "2"}, true, 3, 0},
      {"text that is no number counts as 0", {"7", "abc"}, true, 2, 0},
      {"a failed read gives empty text", {"0", ""}, false, 20, 0},
      {"same value, other spelling", {"1.0", "1", "1e0", "+1"}, false, 20, 0},
      {"nan, infinities and blanks are no numbers: 0", {"0", "nan", "inf", "-Inf", "1e400", " 5"},
       false, 20, 0},
  };
  for (const auto& c : cases) {
    Script script{c.reads};
    TestSupport::ManualClock clock;
    std::ostringstream console;
    bool changed = wait_for_heartbeat(script.reader(), clock, console);
    EXPECT_EQ(changed, c.changed) << c.what;
    EXPECT_EQ(script.calls, c.polls) << c.what;
    EXPECT_EQ(count(console.str(), "Key Doesn't Exist"), c.missing_lines) << c.what;
    EXPECT_EQ(count(console.str(), "Cognira not running/updating"), c.changed ? 0 : 1) << c.what;
    // Every poll that did not end the wait paused 25 ms, and no more.
    auto sleeps = clock.sleeps();
    // A wait that runs out pauses after its last poll too: 20 polls give 20 pauses, while a change
    // at poll 3 gives 2.
    EXPECT_EQ(static_cast<int>(sleeps.size()), c.changed ? c.polls - 1 : c.polls) << c.what;
    for (auto d : sleeps) EXPECT_EQ(d, kHeartbeatPause);
  }
}

TEST(Heartbeat, MissingKeyLineNamesTheTotalAndThePoll) {
  Script script{{std::nullopt, "4"}};
  TestSupport::ManualClock clock;
  std::ostringstream console;
  wait_for_heartbeat(script.reader(), clock, console);
  // Polls are numbered from 0. Comparing the whole text also shows that the successful second poll
  // prints nothing.
  EXPECT_EQ(console.str(), "Sync with Cognira. Key Doesn't Exist. Total retry:  20  current: 0\n");
}

}  // namespace
}  // namespace Featrix
