// When the engine's cycles take the feed messages that waited, one a cycle:
// tables of cycles on a steady clock of the test's own.
#include <gtest/gtest.h>

#include <vector>

#include "LateCycles.h"

namespace Cognira {
namespace {

using namespace std::chrono_literals;

TEST(LateCycles, AStopOfTheEngineIsCaughtUpAndASlowBoardIsNot) {
  struct Cycle {
    std::chrono::milliseconds at;  // the cycle's start
    std::size_t waiting;           // messages waiting then
    bool oldest;                   // expected: takes the oldest that waited
    std::size_t late;              // expected whole periods missed
    bool may_pause;                // expected: no catch-up cycle is due after it
    bool paused = true;            // it paused for the rest of its period (if it may)
    bool behind = false;           // expected: said to be behind, no catch-up
  };
  struct Case {
    const char* name;
    std::vector<Cycle> cycles;
  };
  const std::vector<Case> cases = {
      {"on time: the latest", {{0ms, 1, false, 0, true}, {400ms, 1, false, 0, true}, {800ms, 2, false, 0, true}}},
      {"stopped in its pause: the six that waited, one a cycle, then the latest once the five periods' looks end",
       {{0ms, 1, false, 0, true}, {400ms, 1, false, 0, true}, {2900ms, 6, true, 5, false},
        {2905ms, 5, true, 0, false}, {2910ms, 4, true, 0, false}, {2915ms, 3, true, 0, false},
        {2920ms, 2, true, 0, false}, {2925ms, 1, true, 0, true},
        // The looks go on: each finds the one message of its period, the same as the latest.
        {3325ms, 1, true, 0, true}, {3725ms, 1, true, 0, true}, {4125ms, 1, true, 0, true},
        {4525ms, 1, true, 0, true}, {4925ms, 2, false, 0, true}}},
      {"the late cycle finds them not yet stored, a busy board stores them a few at a time",
       {{0ms, 1, false, 0, true}, {2500ms, 0, false, 5, true}, {2900ms, 2, true, 0, false},
        {2905ms, 1, true, 0, true}, {3305ms, 3, true, 0, false}, {3310ms, 2, true, 0, false},
        {3315ms, 1, true, 0, true}}},
      {"stopped within a cycle that did not pause: one before it did",
       {{0ms, 1, false, 0, true}, {400ms, 1, false, 0, true, false}, {800ms, 1, false, 0, true, false},
        {2900ms, 2, true, 4, false}, {2905ms, 1, true, 0, true}}},
      {"a busy board whose cycles outlast their period and still take every message, then a stop",
       {{0ms, 1, false, 0, true, false}, {450ms, 1, false, 0, true, false}, {900ms, 1, false, 0, true, false},
        {1350ms, 1, false, 0, true, false}, {1800ms, 1, false, 0, true, false}, {4300ms, 3, true, 5, false},
        {4305ms, 2, true, 0, false}, {4310ms, 1, true, 0, true}}},
      {"a board whose cycles are always three periods long: the latest, as before, said once until it keeps up",
       {{0ms, 1, false, 0, true, false}, {1200ms, 3, false, 2, true, false, true}, {2400ms, 3, false, 2, true, false},
        {3600ms, 3, false, 2, true, false}, {4800ms, 3, false, 2, true, false}, {6000ms, 3, false, 2, true},
        // A cycle in step, then slow again: its late cycles go on with the
        // catch-up while one of the last four kept up, then it ends.
        {6400ms, 1, false, 0, true}, {7600ms, 3, true, 2, false, false}, {8800ms, 5, true, 2, false, false},
        {10000ms, 7, true, 2, false, false}, {11200ms, 9, true, 2, false, false},
        {12400ms, 11, false, 2, true, false, true}, {13600ms, 3, false, 2, true, false}}},
      {"a stop of an hour: at most the pipeline's looks", {{0ms, 1, false, 0, true}, {3600000ms, 3, true, 100, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LateCycles cycles(400ms);
    for (const auto& cycle : c.cycles) {
      SCOPED_TRACE(cycle.at.count());
      const auto begun = cycles.begin(std::chrono::steady_clock::time_point(cycle.at), [&] { return cycle.waiting; });
      EXPECT_EQ(begun.take_oldest, cycle.oldest);
      EXPECT_EQ(begun.late, cycle.late);
      EXPECT_EQ(cycles.may_pause(), cycle.may_pause);
      EXPECT_EQ(begun.behind, cycle.behind);
      cycles.end(cycle.paused && cycles.may_pause());
    }
  }
  // No feed period: never late.
  LateCycles none(0ms);
  none.end(true);
  EXPECT_FALSE(none.begin(std::chrono::steady_clock::time_point(0ms), [] { return std::size_t{5}; }).take_oldest);
  none.end(true);
  EXPECT_FALSE(none.begin(std::chrono::steady_clock::time_point(5000ms), [] { return std::size_t{5}; }).take_oldest);
}

// A board slower than the feed by half, after a stop: the catch-up's queue
// grows by a message every other cycle; past its bound (what waited at the
// late cycle, twice the periods missed and the looks) it ends, once.
TEST(LateCycles, ACatchUpThatFallsFurtherBehindEndsAtItsBound) {
  LateCycles cycles(400ms);
  std::size_t queue = 1;
  auto at = std::chrono::steady_clock::time_point(0ms);
  auto cycle = [&](std::chrono::milliseconds after, std::size_t come) {
    at += after;
    queue += come;
    const auto begun = cycles.begin(at, [&] { return queue; });
    if (begun.take_oldest) {
      --queue;
    } else if (queue > 0) {
      queue = 0;
    }
    cycles.end(cycles.may_pause());
    return begun;
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(cycle(400ms, i == 0 ? 0 : 1).take_oldest);
  const auto late = cycle(2400ms, 6);
  ASSERT_TRUE(late.take_oldest);
  EXPECT_EQ(late.found, 6u);
  const std::size_t bound = 6 + 2 * (late.late + 1) + kCatchUpLooks;
  std::size_t ends = 0, taken = 1;
  for (int i = 0; i < 200; ++i) {
    const auto begun = cycle(600ms, 1 + i % 2);
    if (begun.fell_behind > 0) {
      ++ends;
      EXPECT_EQ(begun.fell_behind, bound + 1);
    }
    if (begun.take_oldest) ++taken;
  }
  EXPECT_EQ(ends, 1u);
  EXPECT_GT(taken, 20u);
  EXPECT_LE(queue, 2u);  // the latest again
}

// A pause by the control key: what waited meanwhile is not caught up.
TEST(LateCycles, WhatWaitsThroughAControlPauseIsNotCaughtUp) {
  LateCycles cycles(400ms);
  auto five = [] { return std::size_t{5}; };
  EXPECT_FALSE(cycles.begin(std::chrono::steady_clock::time_point(0ms), five).take_oldest);
  cycles.end(true);
  cycles.forget();
  EXPECT_FALSE(cycles.begin(std::chrono::steady_clock::time_point(5000ms), five).take_oldest);
  cycles.end(true);
  EXPECT_FALSE(cycles.begin(std::chrono::steady_clock::time_point(5400ms), five).take_oldest);
}

}  // namespace
}  // namespace Cognira
