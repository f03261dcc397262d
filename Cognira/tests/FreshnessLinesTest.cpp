// The stale, refused and back lines: one a way for all the channels that
// changed at one cycle, and no more than the bound in a minute, the ones
// left out counted once the minute has ended.
#include <gtest/gtest.h>

#include "FreshnessLines.h"

namespace {

using namespace Cognira;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

const auto t0 = std::chrono::steady_clock::time_point{} + 1h;

std::string stale_of_one(const std::string& name) {
  return "channel " + name +
         ": no new reading for more than 5 feed periods; it is stale: no band and no training until its readings "
         "come back";
}

TEST(FreshnessLines, TheChannelsThatChangeAtOneCycleShareOneLineEachWay) {
  // Names of three bytes: with their separators, the bound holds
  // (kNamedChannelBytes - 3) / 5 + 1 of them.
  Names many;
  for (int i = 0; i < 100; ++i) many.push_back("n" + std::to_string(10 + i % 90));
  const std::size_t fit = (kNamedChannelBytes - 3) / 5 + 1;
  std::string named;
  for (std::size_t i = 0; i < fit; ++i) named += (i ? ", " : "") + many[i];
  struct Case {
    const char* what;
    Names went_stale, came_back;
    Lines lines;
  };
  const Case cases[] = {
      {"nothing changed", {}, {}, {}},
      {"one each way", {"flow"}, {"fan"}, {stale_of_one("flow"), "channel fan: readings are back"}},
      {"several",
       {"flow", "fan", "pump"},
       {"a", "b"},
       {"channels flow, fan, pump: no new reading for more than 5 feed periods; they are stale: no band and no "
        "training until their readings come back",
        "channels a, b: readings are back"}},
      {"more than a line names", {}, many,
       {"channels " + named + " (and " + std::to_string(100 - fit) + " more): readings are back"}},
      {"a long name alone", {std::string(300, 'x')}, {}, {stale_of_one(std::string(300, 'x'))}},
      {"a name with controls", {"a\nb\x01"}, {}, {stale_of_one("a\\nb\\x01")}},
  };
  for (const auto& c : cases) {
    FreshnessLines lines(5);
    EXPECT_EQ(lines.cycle(c.went_stale, c.came_back, t0), c.lines) << c.what;
  }
}

const std::string kRefusedOne =
    "channel flow: its readings are refused (beyond 1.844674e+19); it is left out until a reading is taken";

TEST(FreshnessLines, ChannelsWhoseReadingsAreRefusedShareOneLineBetweenTheStaleAndTheBackLine) {
  struct Case {
    const char* what;
    Names went_stale, came_back, refused;
    Lines lines;
  };
  const Case cases[] = {
      {"one", {}, {}, {"flow"}, {kRefusedOne}},
      {"several",
       {},
       {},
       {"flow", "fan"},
       {"channels flow, fan: their readings are refused (beyond 1.844674e+19); they are left out until a reading "
        "is taken"}},
      {"all three ways", {"pump"}, {"fan"}, {"flow"},
       {stale_of_one("pump"), kRefusedOne, "channel fan: readings are back"}},
  };
  for (const auto& c : cases) {
    FreshnessLines lines(5);
    EXPECT_EQ(lines.cycle(c.went_stale, c.came_back, t0, c.refused), c.lines) << c.what;
  }
}

// A sensor that sends a value beyond the bound at every other cycle: the
// refused and back lines share the minute's bound with the stale lines.
TEST(FreshnessLines, RefusedLinesCountAgainstTheSameBound) {
  FreshnessLines lines(5);
  int written = 0;
  for (int i = 0; i < 2 * kFreshnessLinesPerMinute; ++i) {
    const bool refused = i % 2 == 0;
    written += static_cast<int>(
        lines.cycle({}, refused ? Names{} : Names{"flow"}, t0 + i * 1s, refused ? Names{"flow"} : Names{}).size());
  }
  EXPECT_EQ(written, kFreshnessLinesPerMinute);
  EXPECT_EQ(lines.cycle({"fan"}, {}, t0 + 30s), Lines{});
  const std::string summary = "stale and back lines: " + std::to_string(kFreshnessLinesPerMinute + 1) +
                              " left out in the last minute (at most " + std::to_string(kFreshnessLinesPerMinute) +
                              " a minute)";
  EXPECT_EQ(lines.cycle({}, {}, t0 + kFreshnessLineWindow, {"flow"}), (Lines{summary, kRefusedOne}));
}

TEST(FreshnessLines, AtMostTheBoundInAMinuteThenTheCountOfTheLinesLeftOut) {
  FreshnessLines lines(5);
  // A channel that goes stale and comes back at every other cycle, a cycle
  // a second: two bounds' worth of lines in the minute.
  int written = 0;
  for (int i = 0; i < 2 * kFreshnessLinesPerMinute; ++i) {
    const bool stale = i % 2 == 0;
    const Lines got = lines.cycle(stale ? Names{"flow"} : Names{}, stale ? Names{} : Names{"flow"}, t0 + i * 1s);
    written += static_cast<int>(got.size());
  }
  EXPECT_EQ(written, kFreshnessLinesPerMinute);
  // Both ways at one cycle count as two lines: both left out.
  EXPECT_EQ(lines.cycle({"fan"}, {"flow"}, t0 + kFreshnessLineWindow - 1ms), Lines{});
  // The first cycle of the next minute counts them, then lines go out again.
  const std::string summary = "stale and back lines: " + std::to_string(kFreshnessLinesPerMinute + 2) +
                              " left out in the last minute (at most " + std::to_string(kFreshnessLinesPerMinute) +
                              " a minute)";
  EXPECT_EQ(lines.cycle({"flow"}, {}, t0 + kFreshnessLineWindow), (Lines{summary, stale_of_one("flow")}));
  EXPECT_EQ(lines.cycle({}, {}, t0 + kFreshnessLineWindow + 1s), Lines{});
  // That minute (from its first line) has left nothing out: no count at its end.
  EXPECT_EQ(lines.cycle({}, {}, t0 + 2 * kFreshnessLineWindow), Lines{});
  EXPECT_EQ(lines.cycle({}, {"flow"}, t0 + 2 * kFreshnessLineWindow + 1s), Lines{"channel flow: readings are back"});
}

}  // namespace
