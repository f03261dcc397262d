/*
 * Checks how channel windows are sized, filled and shown. A window's length follows from the feed
 * period, the sample rate, the split counter and the channel's steps; make_user_data builds one
 * record from it, and initialize_all_ds builds the tables by sensor and location.
 * insertInternalUserDataDs then slides a message into the records, and record_text renders the
 * result. The table tests share one small settings object, changed as a case needs, and start from
 * freshly built tables.
 */
#include "ChannelWindows.h"

#include <cmath>
#include <gtest/gtest.h>

namespace Featrix {
namespace {

TEST(RingWindow, SlidesKeepingTheNewestValuesOldestFirst) {
  RingWindow w(3);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) w.push_keep_last(v, 3);
  EXPECT_EQ(w.to_vector(), (std::vector<double>{3, 4, 5}));
  const std::vector<double> batch{6, 7};
  w.append_keep_last(batch, 3);
  EXPECT_EQ(w.to_vector(), (std::vector<double>{5, 6, 7}));
  const std::vector<double> big{8, 9, 10, 11};
  // A batch longer than the bound leaves just its own last three values, nothing of the old
  // window.
  w.append_keep_last(big, 3);
  EXPECT_EQ(w.to_vector(), (std::vector<double>{9, 10, 11}));
  // Keeping fewer than the window holds drops the oldest.
  w.push_keep_last(12, 2);
  EXPECT_EQ(w.to_vector(), (std::vector<double>{11, 12}));
  // A bound of 0 drops even the value being pushed.
  w.push_keep_last(13, 0);
  EXPECT_TRUE(w.empty());
  w.fill_zeros(3);
  // Start zeros count as old values: 0 0 0 1 cut to two leaves 0 1.
  w.push_keep_last(1, 2);
  EXPECT_EQ(w.to_vector(), (std::vector<double>{0, 1}));
}

struct LenCase {
  int ai_feed_rate, sample_rate, split_counter;
  std::vector<FeatureStep> steps;
  std::int64_t expected;
};

TEST(ValueLength, FollowsTheRatioStepNineAndTheLargestWindow) {
  // Without a sizing step the length is ratio × split counter: 5000 / 1000 = 5, times 10 gives 50.
  // The ratio is an integer division, so 1500 / 1000 counts as 1. The expected lengths for step 9
  // fit trunc(first + ratio) + ratio × second: {3, 2} gives 8 + 10 = 18 and {2.5, 1} gives 7 + 5 =
  // 12. A window set by step 2 or 6 replaces that, and the largest of several wins: 3.9, 7 and 5
  // give 7.
  const std::vector<LenCase> cases = {
      {5000, 1000, 10, {}, 50},
      {1500, 1000, 10, {}, 10},                        // ratio 1, not 1.5
      {500, 1000, 10, {}, 0},                          // ratio 0
      {5000, 1000, 10, {{2, {4}}, {9, {3, 2}}}, 4},    // step 9 gives 18, then 4 wins
      {5000, 1000, 10, {{9, {3, 2}}}, 18},
      {5000, 1000, 10, {{9, {2.5, 1}}}, 12},           // trunc(7.5) + 5
      {5000, 1000, 10, {{2, {0}}}, 50},                // step 2 with 0 leaves the ratio rule
      {5000, 1000, 10, {{6, {3.9}}, {2, {7}}, {6, {5}}}, 7},
      {5000, 1000, 10, {{9, {1, 1}}, {9, {2, 0}}}, 7},  // the last step 9 wins
      {5000, 1000, 10, {{7, {100}}, {8, {100}}}, 50},   // 7 and 8 do not size
      {5000, 1000, 10, {{11, {}}, {5, {}}}, 50},
      {5000, 1000, 10, {{1, {0, 1, 0, 10, -1e12}}}, 50},  // a power <= 1 multiplies nothing
  };
  for (const auto& c : cases) {
    auto ratio = window_ratio(c.ai_feed_rate, c.sample_rate);
    ASSERT_TRUE(ratio.ok());
    auto len = value_length(ratio.value(), c.split_counter, c.steps);
    ASSERT_TRUE(len.ok()) << len.error().text;
    EXPECT_EQ(len.value(), c.expected) << c.ai_feed_rate << "/" << c.sample_rate;
  }
}

TEST(ValueLength, RejectsWhatCannotSizeAWindow) {
  EXPECT_FALSE(window_ratio(5000, 0).ok());
  EXPECT_FALSE(window_ratio(5000, -1).ok());
  EXPECT_FALSE(window_ratio(-1, 1000).ok());
  // Tried with ratio 5 and split counter 10, which would give 50 without the step, so a refusal
  // comes from the step's own parameters.
  const std::vector<std::vector<FeatureStep>> bad = {
      {{2, {}}},                    // too few parameters
      {{9, {1}}},
      {{1, {0, 1, 0, 10}}},
      {{3, {1}}},
      {{2, {-1}}},                  // negative window
      {{9, {-2, 1}}},
      {{9, {1, -1}}},
      {{6, {3e10}}},                // beyond a 32-bit integer
      {{9, {1, 2e9}}},              // 5 × 2e9 overflows the length
      {{1, {0, 1, 0, 10, 1e12}}},   // power without bound
      {{1, {0, 1, 0, 10, 1e300}}},
      {{1, {0, 1, 0, 10, -1e300}}},  // power beyond the 64-bit integers
      {{1, {0, 1, 0, 10, std::nan("")}}},
  };
  for (const auto& steps : bad) EXPECT_FALSE(value_length(5, 10, steps).ok()) << steps[0].FuncID;
  EXPECT_FALSE(value_length(5, -1, {}).ok());
  // 2^20 × 2^12 is 2^32 values, beyond a 32-bit length.
  EXPECT_FALSE(value_length(1 << 20, 1 << 12, {}).ok());

  ChannelSettings ch{"temp", 1, "T", 0, 1, "loc", {}};
  auto record = make_user_data(ch, 5000, 10);
  ASSERT_FALSE(record.ok());
  EXPECT_NE(record.error().text.find("temp"), std::string::npos);

  // Lengths a 32-bit integer holds but memory does not: refused by their
  // size in bytes before anything is allocated (on a 32-bit board the
  // larger one cannot even be asked of the allocator).
  for (double values : {4e8, static_cast<double>(kMaxWindowBytes / sizeof(double) + 1)}) {
    ChannelSettings big{"big", 1, "B", 1000, 1, "loc", {{6, {values}}}};
    auto refused = make_user_data(big, 5000, 10);
    ASSERT_FALSE(refused.ok()) << values;
    EXPECT_NE(refused.error().text.find("Channel big: window length is too large"), std::string::npos)
        << refused.error().text;
  }
  ChannelSettings largest{"largest", 1, "L", 1000, 1, "loc", {{6, {static_cast<double>(kMaxWindowBytes / sizeof(double))}}}};
  // Exactly the limit is accepted. value_length is called directly because make_user_data would
  // allocate the window.
  EXPECT_TRUE(value_length(5, 10, largest.FE_order).ok());
}

// Three channels on two sensors and two locations: a and b share sensor 7, a and c share loc1.
// With 2000 / 1000 × 1 the windows are 2 values long, short enough for the tests to overflow them
// with one message.
Settings two_channels_one_sensor() {
  Settings s;
  s.AiFeedRate = 2000;
  s.SplitCounter = 1;
  s.Channels = {{"a", 7, "A", 1000, 1, "loc1", {}},
                {"b", 7, "B", 1000, 1, "loc2", {{4, {0, 1}}}},
                {"c", 8, "C", 1000, 2, "loc1", {}}};
  return s;
}

TEST(ChannelTables, AFeedPeriodOrSplitCounterBelowOneStopsTheBuild) {
  struct Case {
    int feed_rate, split;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, 1, "AI_general.AiFeedRate is 0: the feed period must be at least 1 millisecond"},
      {-5, 1, "AI_general.AiFeedRate is -5: the feed period must be at least 1 millisecond"},
      {2000, 0, "AI_general.SplitCounter is 0: it must be at least 1"},
      {2000, -3, "AI_general.SplitCounter is -3: it must be at least 1"},
  };
  for (const auto& c : cases) {
    Settings s = two_channels_one_sensor();
    s.AiFeedRate = c.feed_rate;
    s.SplitCounter = c.split;
    auto tables = initialize_all_ds(s);
    ASSERT_FALSE(tables.ok()) << c.error;
    EXPECT_EQ(tables.error().text, c.error);
  }
  Settings s = two_channels_one_sensor();
  s.AiFeedRate = 1;  // a ratio of 0 is still a window (of no values)
  EXPECT_TRUE(initialize_all_ds(s).ok());
}

TEST(ChannelTables, AreBuiltPerPathLocationAndSensor) {
  auto tables = initialize_all_ds(two_channels_one_sensor());
  ASSERT_TRUE(tables.ok());
  auto& t = tables.value();
  // Sensors are keyed by their number as text, and channels stay in the order of the settings.
  EXPECT_EQ(t.internal_sensor_info_ds.at("7"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.internal_sensor_info_ds.at("8"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(t.location_order, (std::vector<std::string>{"loc1", "loc2"}));
  EXPECT_EQ(t.internal_redis_info_ds.at("loc1").size(), 2u);
  EXPECT_EQ(t.internal_redis_info_ds_raw.at("loc2").at("b"), 0.0);
  const auto& b = t.internalUserDataDs.at("b");
  EXPECT_EQ(b.ValueLen, 2);
  ASSERT_EQ(b.CalcSteps.size(), 1u);
  // Its only list is the last one, of which nothing but the newest value
  // is read (the raw record's text shows all ValueLen start zeros).
  EXPECT_EQ(b.CalcSteps[0].to_vector(), (std::vector<double>{0}));
  EXPECT_EQ(t.internalUserDataDs.at("a").CalcSteps.size(), 1u);  // one list without steps
}

TEST(ChannelTables, InsertKeepsTheNewestValueLenValuesOnBothPaths) {
  auto tables = initialize_all_ds(two_channels_one_sensor()).value();
  std::vector<std::string> raw_logged;
  auto log = [&](const std::string& name, const UserDataDs& record, const RawUserDataDs& raw) {
    raw_logged.push_back(name + " " + record_text(record, raw));
  };
  // Three values against a length of 2: ValueNew keeps the whole message, ValueRaw its last two.
  // The name without a record is skipped and gets no log line.
  ChannelValues values{{"a", {1, 2, 3}}, {"b", {1, 2, 3}}, {"unknown", {9}}};
  insertInternalUserDataDs(tables, values, true, log);
  const auto& a = tables.internalUserDataDs.at("a");
  EXPECT_EQ(a.ValueNew, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(a.ValueRaw.to_vector(), (std::vector<double>{2, 3}));
  EXPECT_EQ(raw_logged, (std::vector<std::string>{"a {[] [1 2 3] [2 3] [[0 0]] [] 2 1000}",
                                                  "b {[{4 [0 1]}] [1 2 3] [2 3] [[0 0]] [] 2 1000}"}));
  // With the flag false the values are still inserted but the log callback is not called, so its
  // count stays at 2.
  insertInternalUserDataDs(tables, ChannelValues{{"a", {4}}}, false, log);
  EXPECT_EQ(tables.internalUserDataDs.at("a").ValueRaw.to_vector(), (std::vector<double>{3, 4}));
  EXPECT_EQ(raw_logged.size(), 2u);
}

TEST(ChannelTables, RecordTextShowsTheWholeRecord) {
  auto tables = initialize_all_ds(two_channels_one_sensor()).value();
  insertInternalUserDataDs(tables, ChannelValues{{"b", {1.5, 2}}}, true,
                           [](const std::string&, const UserDataDs&, const RawUserDataDs&) {});
  auto& raw = tables.internalRAWUserDataDs.at("b");
  EXPECT_EQ(record_text(tables.internalUserDataDs.at("b"), raw),
            "{[{4 [0 1]}] [1.5 2] [1.5 2] [[0 0]] [] 2 1000}");
  // The published values are the raw path's own.
  tables.internalUserDataDs.at("b").ValueFe.push_keep_last(9, kShortHistory);
  // The 9 above went to the transformed record; the text must show 1.75 and no 9.
  raw.ValueFe.push_keep_last(1.75, kShortHistory);
  EXPECT_EQ(record_text(tables.internalUserDataDs.at("b"), raw),
            "{[{4 [0 1]}] [1.5 2] [1.5 2] [[0 0]] [1.75] 2 1000}");
}

}  // namespace
}  // namespace Featrix
