/*
 * Tests the way from queued sensor batches to outgoing messages: averaging, cutting late drains
 * into periods, the queue in between, the JSON text, cycle tags and finally the task that joins
 * them. The first tests call the parts directly with fixed tables and times. The later ones use
 * threads, where stop tokens, a manual clock and a sleeper that shortens pauses keep the runs
 * brief. Several tests carry state from one step to the next, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "Averaging.h"
#include "CatchUp.h"
#include "CycleTags.h"
#include "PreProcessorQueue.h"
#include "Preprocess.h"
#include "FastSleeper.h"
#include "LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// Lets the cases be written as plain sensor tables, each record being a time and a value.
DataStruct batch(SensorTable t) { return DataStruct{std::move(t)}; }

TEST(Averaging, MeansPerKeyOverAllBatchesOfTheDrain) {
  struct Case {
    const char* name;
    std::vector<DataStruct> batches;
    SensorTable expected;
    std::vector<std::string> empty;
    // Empty by default, so only the overflow case has to list keys here.
    std::vector<std::string> non_finite = {};
  };
  // In the first case the times 100 and 103 average to 101.5, cut to 101, and the values 1 and 2
  // to 1.5. In the truncation case -3 and 0 average to -1.5, which gives -1 where rounding down
  // would give -2. Two values of 1e308 sum to infinity, so their key is left out and listed.
  const std::vector<Case> cases = {
      {"two batches of one key", {batch({{"12", {{100, 1}}}}), batch({{"12", {{103, 2}}}})},
       {{"12", {{101, 1.5}}}}, {}},
      {"several sensors, several records",
       {batch({{"12", {{10, 1}, {20, 2}}}, {"13", {{5, -4}}}}), batch({{"13", {{7, 4}}}}),
        batch({{"12", {{30, 6}}}, {"cyc", {{1, 9}}}})},
       {{"12", {{20, 3}}}, {"13", {{6, 0}}}, {"cyc", {{1, 9}}}}, {}},
      {"mean T truncates toward zero", {batch({{"1", {{-3, 0}, {0, 0}}}})}, {{"1", {{-1, 0}}}}, {}},
      {"an empty list drops only its key",
       {batch({{"12", {}}, {"13", {{1, 2}}}}), batch({{"14", {}}})}, {{"13", {{1, 2}}}},
       {"12", "14"}},
      {"a key empty in one batch and filled in another is kept",
       {batch({{"12", {}}}), batch({{"12", {{4, 8}}}})}, {{"12", {{4, 8}}}}, {}},
      {"a mean that overflows drops only its key",
       {batch({{"12", {{1, 1e308}}}, {"13", {{1, 2}}}}), batch({{"12", {{2, 1e308}}}}),
        batch({{"14", {{1, -1e308}, {2, -1e308}}}})},
       {{"13", {{1, 2}}}}, {}, {"12", "14"}},
      {"no batches", {}, {}, {}},
      {"empty batches", {batch({}), batch({})}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AverageResult r = average_batches(c.batches);
    // The remaining table and both lists of dropped keys are compared, so a key cannot vanish
    // without being reported for the right reason.
    EXPECT_EQ(r.batch, c.expected);
    EXPECT_EQ(r.empty_keys, c.empty);
    EXPECT_EQ(r.non_finite_keys, c.non_finite);
  }
}

TEST(Averaging, HugeTimeStampsDoNotOverflow) {
  const auto big = std::numeric_limits<std::int64_t>::max();
  AverageResult r = average_batches({batch({{"1", {{big, 1}, {big, 3}}}})});
  // The sum wraps (as a 64-bit sum does); what matters is that it is defined.
  EXPECT_EQ(r.batch.at("1")[0].V, 2);
}

// A late drain cut into the periods it stands for: each key's records in
// queue order, in runs of nearly equal length, never more parts than the
// fewest records of a key.
TEST(Averaging, ALateDrainIsCutIntoPeriodsThatEachKeepEveryKey) {
  std::vector<DataStruct> six;
  // Each batch holds one record of both sensors, with value k for "12" and 10k for "13", so a
  // record put in the wrong part shows in the result.
  for (int k = 1; k <= 6; ++k) six.push_back(batch({{"12", {{k, double(k)}}}, {"13", {{k, 10.0 * k}}}}));
  struct Case {
    const char* name;
    std::vector<DataStruct> batches;
    std::size_t most;
    std::vector<SensorTable> parts;
  };
  // Six records in at most four parts give runs of 2, 2, 1 and 1. In the third case "13" has two
  // records, so there are two parts although five were allowed, and the four records of "12" split
  // 2 and 2. The empty "14" does not lower that count and stays in the first part. An empty drain
  // still gives one part, with an empty table.
  const std::vector<Case> cases = {
      {"one reading a period", six, 8,
       {{{"12", {{1, 1}}}, {"13", {{1, 10}}}}, {{"12", {{2, 2}}}, {"13", {{2, 20}}}},
        {{"12", {{3, 3}}}, {"13", {{3, 30}}}}, {{"12", {{4, 4}}}, {"13", {{4, 40}}}},
        {{"12", {{5, 5}}}, {"13", {{5, 50}}}}, {{"12", {{6, 6}}}, {"13", {{6, 60}}}}}},
      {"fewer periods than readings: the earlier runs take the extra", six, 4,
       {{{"12", {{1, 1}, {2, 2}}}, {"13", {{1, 10}, {2, 20}}}},
        {{"12", {{3, 3}, {4, 4}}}, {"13", {{3, 30}, {4, 40}}}},
        {{"12", {{5, 5}}}, {"13", {{5, 50}}}}, {{"12", {{6, 6}}}, {"13", {{6, 60}}}}}},
      {"the key with the fewest readings sets the parts, each sensor in payloads of its own",
       {batch({{"12", {{1, 1}, {2, 2}, {3, 3}, {4, 4}}}}), batch({{"13", {{1, 10}}}}),
        batch({{"13", {{3, 30}}}, {"14", {}}})},
       5,
       {{{"12", {{1, 1}, {2, 2}}}, {"13", {{1, 10}}}, {"14", {}}}, {{"12", {{3, 3}, {4, 4}}}, {"13", {{3, 30}}}}}},
      {"one part asked", six, 1,
       {{{"12", {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},
         {"13", {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}}}}}},
      {"an empty drain", {}, 8, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SensorTable> got;
    for (auto& part : split_periods(c.batches, c.most)) got.push_back(part.Data);
    EXPECT_EQ(got, c.parts);
  }
}

// The periods a drain owes, on the task's own steady clock.
TEST(CatchUp, ALateDrainOwesAMessageAPeriodForItAndTheNextDrain) {
  using T = std::chrono::steady_clock::time_point;
  // Times are offsets from a fixed point, so the test covers an hour's stall without waiting.
  const T t0{};
  struct Step {
    std::chrono::milliseconds at;  // the drain's start
    std::size_t sent;              // the parts it went out as
    std::size_t most;              // expected from most_parts
    std::size_t late;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    std::vector<Step> steps;
  };
  // From 400 ms to 3300 ms is 2900 ms, which holds seven whole periods of 400 ms: late is 7 and
  // eight parts are allowed. The 799 ms between 802 and 1601 are less than two periods and count
  // as no lateness. Where the late drain went out as one part, the allowance of 8 stands for one
  // more drain and then returns to 1, whether or not it was used.
  const std::vector<Case> cases = {
      {"on time, and a drain slower than a period", 400ms,
       {{0ms, 1, 1, 0}, {401ms, 1, 1, 0}, {802ms, 1, 1, 0}, {1601ms, 1, 1, 0}}},
      {"a stop of 2.5 s: seven periods, spent by the late drain", 400ms,
       {{0ms, 1, 1, 0}, {400ms, 1, 1, 0}, {3300ms, 8, 8, 7}, {3700ms, 1, 1, 0}}},
      {"the late drain found the payloads not yet queued: the next one pays", 400ms,
       {{0ms, 1, 1, 0}, {2900ms, 1, 8, 7}, {3300ms, 6, 8, 0}, {3700ms, 1, 1, 0}}},
      {"then the periods owed lapse", 400ms,
       {{0ms, 1, 1, 0}, {2900ms, 1, 8, 7}, {3300ms, 1, 8, 0}, {3700ms, 1, 1, 0}}},
      {"a long stall owes at most the pipeline's capacity", 100ms,
       {{0ms, 1, 1, 0}, {3600000ms, 1, 1 + kMaxCatchUpPeriods, kMaxCatchUpPeriods}}},
      {"no feed period, no lateness", 0ms, {{0ms, 1, 1, 0}, {5000ms, 1, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatchUp catch_up(c.period);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      // A start value that no case expects, which shows that `most_parts` writes the result even
      // when it is 0.
      std::size_t late = 99;
      EXPECT_EQ(catch_up.most_parts(t0 + step.at, &late), step.most);
      EXPECT_EQ(late, step.late);
      // Must follow `most_parts` in each step: the number of parts sent here affects what the next
      // step may send.
      catch_up.went_out(step.sent);
    }
  }
}

TEST(PreProcessorQueue, DrainTakesWhatWasQueuedAtItsStart) {
  PreProcessorQueue q(100);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Enqueue(batch({{"12", {{i, double(i)}}}})));
  auto [avg, ok] = q.DequeueAll();
  EXPECT_TRUE(ok);
  // The times and the values both run from 0 to 4, so each mean is 10 / 5 = 2.
  EXPECT_EQ(avg, (SensorTable{{"12", {{2, 2}}}}));
  EXPECT_EQ(q.GetSize(), 0u);
  auto [empty, ok2] = q.DequeueAll();
  // An empty queue is not a failure: the drain succeeds with an empty table.
  EXPECT_TRUE(ok2);
  EXPECT_TRUE(empty.empty());
}

// Each key the drain leaves out is named on an error line of its own, its
// name written so that it cannot break the line.
TEST(PreProcessorQueue, KeysLeftOutAreNamedInTheLog) {
  PreProcessorQueue q(10);
  // Three outcomes in one batch: the first key's sum overflows, "13" has no records, and "14"
  // survives with its single value.
  ASSERT_TRUE(q.Enqueue(batch({{"1\n2", {{1, 1e308}, {2, 1e308}}}, {"13", {}}, {"14", {{1, 3}}}})));
  // Created before the drain, so that the lines the drain logs are captured.
  Testing::LogCapture log;
  EXPECT_EQ(q.DequeueAll().first, (SensorTable{{"14", {{1, 3}}}}));
  EXPECT_TRUE(log.has_line(
      "[ERROR]: Unable to encode payload: [Err]  the mean of key \"1\\n2\" is not finite; that "
      "key is dropped"))
      << log.text();
  EXPECT_TRUE(log.has_line("[ERROR]: empty vals for  13 []")) << log.text();
}

TEST(PreProcessorQueue, FullQueueHoldsTheImporter) {
  PreProcessorQueue q(2);
  ASSERT_TRUE(q.Enqueue(batch({})));
  ASSERT_TRUE(q.Enqueue(batch({})));
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::jthread importer([&] {
    // The queue is full and nothing drains it, so only the stop request can end this call. It then
    // returns false and the batch is not added.
    EXPECT_FALSE(q.Enqueue(batch({}), stop.get_token()));
    returned = true;
  });
  // The pause gives the importer time to return wrongly. On a slow machine the check may prove
  // less, but it cannot fail for that reason.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());
  stop.request_stop();
  // Joined before the size is read, so the importer can no longer change the queue.
  importer.join();
  EXPECT_EQ(q.GetSize(), 2u);
}

TEST(SensorValuesText, KeysInByteOrderShortestNumbers) {
  // Keys are text, so "10" sorts before "9".
  SensorValuesMessage m{{"9", {5}}, {"10", {1e-7}}, {"11", {1e21}}, {"12", {1.5, -0.25}}};
  auto text = encode_sensor_values(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), R"({"10":[1e-7],"11":[1e+21],"12":[1.5,-0.25],"9":[5]})");
  EXPECT_EQ(encode_sensor_values({}).value(), "{}");
  // JSON has no form for infinity, so encoding reports an error instead of text.
  EXPECT_FALSE(encode_sensor_values({{"1", {std::numeric_limits<double>::infinity()}}}).ok());
}

TEST(SensorValuesText, ValuesOrderedByTimeStable) {
  // The times in order are 1, 3, 5 and 5. The two records at 5 keep their input order, so value 1
  // comes before value 3.
  auto m = sort_by_unix_timestamp({{"1", {{5, 1}, {3, 2}, {5, 3}, {1, 4}}}});
  EXPECT_EQ(m.at("1"), (std::vector<double>{4, 2, 1, 3}));
}

TEST(CycleTags, SequencesOfDrains) {
  const std::vector<std::string> all{"12", "13", "cyc"};
  // One memory serves all the drains below, and each block depends on what the earlier ones left
  // in it. A result of true means that the drain is skipped.
  CycleTagMemory mem = getCycleTimeKeys({"cyc"});
  const std::int64_t now = 1'700'000'000;

  // A tag never received: every drain is skipped.
  SensorTable b1{{"12", {{1, 1}}}, {"13", {{1, 2}}}};
  EXPECT_TRUE(add_cycle_time(mem, b1, all, now));
  EXPECT_FALSE(mem.at("cyc").hasValue);

  // The tag arrives: remembered, the drain goes out.
  SensorTable b2{{"12", {{1, 1}}}, {"13", {{1, 2}}}, {"cyc", {{1, 7.5}}}};
  EXPECT_FALSE(add_cycle_time(mem, b2, all, now));
  EXPECT_EQ(mem.at("cyc").Value, 7.5);

  // Missing now: filled in with its last value and the current time.
  SensorTable b3{{"12", {{1, 1}}}, {"13", {{1, 2}}}};
  EXPECT_FALSE(add_cycle_time(mem, b3, all, now));
  // The record is added to the drain itself, with the time passed in and not that of the tag's
  // last arrival.
  EXPECT_EQ(b3.at("cyc"), (RecordsList{{now, 7.5}}));

  // A configured sensor missing: skipped.
  SensorTable b4{{"12", {{1, 1}}}};
  // "13" is absent and, unlike a tag, has no remembered value to stand in for it.
  EXPECT_TRUE(add_cycle_time(mem, b4, all, now));

  // The empty drain: skipped although the tag could be filled in.
  SensorTable b5;
  EXPECT_TRUE(add_cycle_time(mem, b5, all, now));
}

TEST(CycleTags, AGroupWithoutTagNameWaitsForNoTag) {
  // The whitelist holds "" for an enabled group without a tag name; no source
  // sends that key, so it must not hold back every drain.
  CycleTagMemory mem = getCycleTimeKeys({"cyc", ""});
  EXPECT_FALSE(mem.contains(""));
  SensorTable b{{"12", {{1, 1}}}, {"cyc", {{1, 2}}}};
  // The empty name is also among the required sensors here, and it is neither waited for nor
  // filled in.
  EXPECT_FALSE(add_cycle_time(mem, b, {"12", "cyc", ""}, 0));
  EXPECT_FALSE(b.contains(""));
}

TEST(CycleTags, PresentTagsAreRememberedEvenWhenAnotherTagSkipsTheDrain) {
  CycleTagMemory mem = getCycleTimeKeys({"a", "b"});
  SensorTable b{{"b", {{1, 3}}}};  // "a" never seen
  EXPECT_TRUE(add_cycle_time(mem, b, {"a", "b"}, 0));
  EXPECT_TRUE(mem.at("b").hasValue);
  // The text shows both states: "a" is still unseen with value 0, while "b" holds 3 although its
  // drain was skipped.
  EXPECT_EQ(describe(mem), "map[a:{false 0} b:{true 3}]");
}

// The pre-processing task with a manual clock: one message per period,
// "{}" for an empty period, and cycle-tag mode dropping incomplete drains.
TEST(Preprocess, OneMessagePerPeriodAndCycleTagMode) {
  TestSupport::ManualClock clock;
  {
    Testing::FastSleeper sleeper;
    PreProcessorQueue batches(100);
    Queue::SafeQueue<SensorValuesMessage> pipeline(100);
    // Both batches are queued before the task starts, so its first drain finds them together and
    // sends the mean of 1 and 2, 1.5.
    ASSERT_TRUE(batches.Enqueue(batch({{"12", {{100, 1}}}})));
    ASSERT_TRUE(batches.Enqueue(batch({{"12", {{103, 2}}}})));
    PreprocessOptions o;
    o.feedRate = 1000ms;
    // Declared last, so it is destroyed first: the thread is stopped and joined while the queues
    // and the sleeper it refers to still exist.
    std::jthread task([&](std::stop_token st) { preprocess(o, batches, pipeline, clock, sleeper, st); });
    EXPECT_EQ(*pipeline.Dequeue(task.get_stop_token()), (SensorValuesMessage{{"12", {1.5}}}));
    // Nothing more was queued, so the next period yields an empty message.
    EXPECT_EQ(*pipeline.Dequeue(task.get_stop_token()), SensorValuesMessage{});
  }
  {
    Testing::FastSleeper sleeper;
    PreProcessorQueue batches(100);
    Queue::SafeQueue<SensorValuesMessage> pipeline(100);
    PreprocessOptions o;
    o.must_have_cycle_time = true;
    o.cycleTagNames = {"cyc"};
    o.sensorIdList = {"12", "cyc"};
    std::jthread task([&](std::stop_token st) { preprocess(o, batches, pipeline, clock, sleeper, st); });
    // Incomplete drains are dropped 100 ms apart until the tag comes.
    ASSERT_TRUE(TestSupport::wait_for([&] { return sleeper.asked().size() > 3; }, 10s));
    EXPECT_EQ(pipeline.Size(), 0u);
    EXPECT_EQ(sleeper.asked().back(), 100ms);
    // Holds both required sensors, so this drain is the first to go out.
    ASSERT_TRUE(batches.Enqueue(batch({{"12", {{1, 4}}}, {"cyc", {{1, 2}}}})));
    EXPECT_EQ(*pipeline.Dequeue(task.get_stop_token()),
              (SensorValuesMessage{{"12", {4}}, {"cyc", {2}}}));
  }
}

}  // namespace
}  // namespace Intakor
