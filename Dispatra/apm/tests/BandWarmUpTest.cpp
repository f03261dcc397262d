// The engine's warm-up as the fault detection counts it: its length from
// the engine's settings, the count from the start and again from the first
// (zero-width) band message of each engine run.
#include <gtest/gtest.h>

#include "BandWarmUp.h"
#include "DetectionFixture.h"
#include "Readers.h"

namespace Dispatra {
namespace {

Cognira bands(const char* text) {
  auto decoded = decode_cognira(text);
  if (!decoded) throw std::runtime_error(decoded.error().text);
  return decoded.value();
}

TEST(BandWarmUp, SettlingCyclesFollowTheMemoryOfEachStatistic) {
  struct Case {
    double factor;
    int cycles;
  } cases[] = {{0.9, 22},  {0.5, 4},  {0.1, 1}, {0.0, 1}, {-0.5, 1}, {1.0, 0},
               {1.5, 0},   {0.999999999, kMaxWarmUpMessages}};
  for (const auto& c : cases) EXPECT_EQ(settling_cycles(c.factor), c.cycles) << c.factor;
}

TEST(BandWarmUp, TheLengthIsTheWindowFillAndTheSlowestStatistic) {
  Configuration::ConfigStruct config = testing_config::two_groups();  // SplitCounter 2, gains 0
  EXPECT_EQ(warm_up_messages(config), 2 + 1 + 1);
  // The sample machine: SplitCounter 4, MeanCalGain 0.9, StdCalGain 0.1.
  config.AI_general.SplitCounter = 4;
  for (auto& c : config.Channels) {
    c.MeanCalGain = 0.9;
    c.StdCalGain = 0.1;
  }
  EXPECT_EQ(warm_up_messages(config), 4 + 1 + 22);
  // One slow channel sets it for all.
  config.Channels.back().StdCalGain = 0.01;
  EXPECT_EQ(warm_up_messages(config), 4 + 1 + 230);
  config.AI_general.SplitCounter = 2000000000;
  EXPECT_EQ(warm_up_messages(config), kMaxWarmUpMessages);
  config.AI_general.SplitCounter = -3;
  config.Channels.clear();
  EXPECT_EQ(warm_up_messages(config), 1);
}

TEST(BandWarmUp, TheFirstMessagesOfTheStartAndOfEveryEngineRunAreNotJudged) {
  const Cognira flat = bands(R"({"1":{"a":{"U":5,"R":5,"L":5},"b":{"U":2,"R":2,"L":2}}})");
  const Cognira wide = bands(R"({"1":{"a":{"U":6,"R":5,"L":4},"b":{"U":2,"R":2,"L":2}}})");
  const Cognira none = bands("{}");
  BandWarmUp w(3);
  // From the output program's start: the engine may have started with it.
  EXPECT_FALSE(w.settled(wide));
  EXPECT_FALSE(w.settled(none));  // an empty message counts too
  EXPECT_FALSE(w.settled(wide));
  EXPECT_TRUE(w.settled(wide));
  EXPECT_FALSE(w.restarted());
  EXPECT_TRUE(w.settled(none));
  EXPECT_FALSE(w.restarted());
  // A new engine run: its zero-width message and the two after it.
  EXPECT_FALSE(w.settled(flat));
  EXPECT_TRUE(w.restarted());
  EXPECT_FALSE(w.settled(wide));
  EXPECT_FALSE(w.restarted());
  EXPECT_FALSE(w.settled(wide));
  EXPECT_TRUE(w.settled(wide));
  EXPECT_TRUE(w.settled(wide));
}

TEST(BandWarmUp, NoWarmUpJudgesEveryMessage) {
  BandWarmUp w(0);
  EXPECT_TRUE(w.settled(bands(R"({"1":{"a":{"U":5,"R":5,"L":5}}})")));
  EXPECT_FALSE(w.restarted());
  EXPECT_TRUE(BandWarmUp(-4).settled(bands("{}")));
}

}  // namespace
}  // namespace Dispatra
