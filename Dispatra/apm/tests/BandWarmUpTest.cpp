// The engine's warm-up as the fault detection counts it: its length from
// the engine's settings, and the console line that says it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "BandWarmUp.h"
#include "DetectionFixture.h"

namespace Dispatra {
namespace {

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

TEST(BandWarmUp, SlowGainsAtASlowFeedWaitAtMostAnHour) {
  // The sample machine with one channel's MeanCalGain slower: the window
  // fill (5) and the slowest statistic, at most an hour of feed periods.
  struct Case {
    double mean_gain;
    int feed_period_ms;
    int messages;
  } cases[] = {
      {0.9, 1000, 5 + 22},     {0.9, 60000, 5 + 22},     // 27 s; 27 min
      {0.99, 1000, 5 + 230},   {0.99, 60000, 60},        // 235 s; 235 min cut to 1 h
      {0.999, 1000, 5 + 2302}, {0.999, 60000, 60},       // 38 min; 38 h cut to 1 h
      {0.9999, 1000, 3600},    {0.9999, 100, kMaxWarmUpMessages},  // the hour, the count
      {0.999, 7200000, 1},     // a feed period beyond the hour: one message
      {0.999, 0, 5 + 2302},    // no feed period: no time bound
  };
  for (const auto& c : cases) {
    Configuration::ConfigStruct config = testing_config::two_groups();
    config.AI_general.SplitCounter = 4;
    config.AI_general.AiFeedRate = c.feed_period_ms;
    for (auto& ch : config.Channels) {
      ch.MeanCalGain = 0.9;
      ch.StdCalGain = 0.1;
    }
    config.Channels[1].MeanCalGain = c.mean_gain;
    const int messages = warm_up_messages(config);
    EXPECT_EQ(messages, c.messages) << c.mean_gain << " at " << c.feed_period_ms << " ms";
    if (c.feed_period_ms > 0) {
      EXPECT_LE(std::int64_t{messages} * c.feed_period_ms,
                std::max<std::int64_t>(c.feed_period_ms, std::chrono::milliseconds(Configuration::kMaxWarmUpTime).count()));
    }
  }
}

TEST(BandWarmUp, TheConsoleSaysHowLongTheFaultDetectionWaits) {
  struct Case {
    int messages;
    int feed_period_ms;
    const char* line;  // "" for none
  } cases[] = {
      {27, 1000, "[*] lib/Dispatra's fault detection waits 27 band messages (27 s at the feed period of 1 s)"},
      {2307, 1000, "[*] lib/Dispatra's fault detection waits 2307 band messages (38 min at the feed period of 1 s)"},
      {60, 60000, "[*] lib/Dispatra's fault detection waits 60 band messages (1 h at the feed period of 60 s)"},
      {3600, 1500, "[*] lib/Dispatra's fault detection waits 3600 band messages (1 h 30 min at the feed period of 1500 ms)"},
      {6, 250, "[*] lib/Dispatra's fault detection waits 6 band messages (2 s at the feed period of 250 ms)"},
      {5, 60000, ""},  // a few feed periods pass unsaid
      {0, 1000, ""},
  };
  for (const auto& c : cases) {
    const std::string line = Configuration::warm_up_console_line(c.messages, c.feed_period_ms);
    if (*c.line == '\0') {
      EXPECT_EQ(line, "") << c.messages;
      continue;
    }
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
    EXPECT_NE(line.find("after each start of the learning engine: the engine warms up"),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace Dispatra
