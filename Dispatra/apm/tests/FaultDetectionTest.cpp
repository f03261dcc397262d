// Fault detection: the window walk, the share thresholds and severities,
// alert and back-to-normal per group, zero-width bands and priority mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "DetectionFixture.h"
#include "FaultDetection.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

const ChannelAiOutput kNormal{10, 5, 0};
const ChannelAiOutput kFaulty{10, 20.1f, 0};  // 101 % of the width outside

RowDetails mark() { return RowDetails{{}, "x", 0, 0, 0, 0}; }

TEST(FaultWindow, TheWalkTakesTheNewestRowsPlusOneAcrossCycles) {
  struct Case {
    int split;
    const char* sensitivity;
    int rows_added;
    std::size_t rows_taken;
  } cases[] = {
      {10, "more", 25, 6}, {10, "MORE", 25, 6}, {10, "less", 25, 11}, {10, "", 25, 11},
      {10, "moderate", 25, 8}, {10, "less", 3, 3}, {1, "more", 5, 0},
  };
  for (const Case& c : cases) {
    CycleSystem w;
    w.MaxRows = c.split;
    w.TotalChannelsInEachRow = 1;
    for (int i = 0; i < c.rows_added; ++i) AddRow(w, 1, {mark()});
    const float n = sensitivity_for(c.sensitivity).NumberOfCycles;
    EXPECT_EQ(getAbnormalInstancesInCycle(w, n).size(), c.rows_taken)
        << c.split << " " << c.sensitivity;
    EXPECT_EQ(getPercentageOfFaultInCycle(w, n), c.rows_taken ? 100.0f : 0.0f);
  }

  // A full window starts a new cycle and drops the oldest one.
  CycleSystem w;
  w.MaxRows = 10;
  for (int i = 0; i < 30; ++i) AddRow(w, 0, {});
  ASSERT_EQ(w.Cycles.size(), 3u);
  AddRow(w, 0, {});
  ASSERT_EQ(w.Cycles.size(), 3u);
  EXPECT_EQ(w.CurrentCycle, 3);
  EXPECT_EQ(w.Cycles.back().ID, 3);
  EXPECT_EQ(w.Cycles.back().Rows.size(), 1u);
  EXPECT_EQ(w.Cycles.front().Rows.size(), 10u);
}

TEST(FaultWindow, ShareAndSeverityThresholds) {
  CycleSystem w;
  w.MaxRows = 10;
  w.TotalChannelsInEachRow = 20;
  AddRow(w, 7, {});
  EXPECT_EQ(getPercentageOfFaultInCycle(w, 1.0f), 35.0f);

  struct Case {
    float p;
    const char* severity;
  } cases[] = {{0, "info"}, {19.99f, "info"}, {20, "low"}, {34.99f, "low"}, {35, "medium"},
               {50, "high"}, {69.99f, "high"}, {70, "critical"}, {100, "critical"}};
  for (const Case& c : cases) EXPECT_EQ(fault_severity(c.p), c.severity) << c.p;
}

class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  static Cognira message(ChannelAiOutput a, ChannelAiOutput b) {
    return {{"1", {{"a", a}, {"b", b}}}, {"2", {{"c", kNormal}, {"d", kNormal}}}};
  }
  std::vector<asyncMsg> step(FaultDetector& d, const Cognira& bands) {
    notes = {};
    auto r = d.detect(bands, notes);
    if (!r) {
      EXPECT_EQ(r.error().text, "feed list empty");
      return {};
    }
    EXPECT_EQ(r.value().channel_definition_id, ASYNC_CHANNEL_DEFINITION_ID);
    return r.value().records;
  }
  Configuration::ConfigStruct config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Type ids{clock};
  Notes notes;
};

TEST_F(Detection, AFaultAlertsThenGoesBackToNormalOnceAndTheNextFaultHasANewId) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  auto first = step(d, message(kFaulty, kNormal));
  ASSERT_EQ(first.size(), 2u);
  const asyncMsg& alert = first[0];
  EXPECT_EQ(alert.message_type, "QVXAlert");
  EXPECT_EQ(alert.text_value, "Fault Detected! 50.00% channels in fault");
  EXPECT_EQ(alert.type, "November142023_0_1_FaultAlert");
  EXPECT_EQ(alert.severity, "high");
  EXPECT_EQ(alert.group_id, 1);
  EXPECT_EQ(alert.group_name, "Pump");
  EXPECT_EQ(alert.use_case_id, "apm");
  EXPECT_EQ(alert.device_id, "dev");
  EXPECT_EQ(alert.edge_datetime, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(alert.text_json,
            R"j({"headers":["Timestamp","Channel Name","Lower Bound","Actual Value","Upper Bound",)j"
            R"j("Actual Value Deviation (%)"],"type":["date","string","float","float","float"],)j"
            R"j("formatting":{"last_row_color":"#ff5566"},)j"
            R"j("data":[["2023-11-14 22:13:20.0","a",0,20.1,10,101]]})j");
  EXPECT_EQ(first[1].message_type, "DeviceName");
  EXPECT_EQ(first[1].text_value, "Press 7");
  EXPECT_TRUE(d.in_fault("1"));

  // The walk takes 3 rows: 1/4 still alerts (same id), 1/6 neither alerts
  // nor counts as normal, 0/6 is back to normal. Group 2, healthy all along,
  // never gets a record.
  auto second = step(d, message(kNormal, kNormal));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].text_value, "Fault Detected! 25.00% channels in fault");
  EXPECT_EQ(second[0].type, "November142023_0_1_FaultAlert");
  EXPECT_TRUE(step(d, message(kNormal, kNormal)).empty());
  auto back = step(d, message(kNormal, kNormal));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text_value, "100.00% channels are normal");
  EXPECT_EQ(back[0].current_value, 100);
  EXPECT_EQ(back[0].type, "info");
  EXPECT_EQ(back[0].severity, "info");
  EXPECT_EQ(back[0].text_json, "");
  EXPECT_EQ(back[0].group_id, 1);
  EXPECT_FALSE(d.in_fault("1"));
  EXPECT_TRUE(step(d, message(kNormal, kNormal)).empty());

  auto again = step(d, message(kFaulty, kFaulty));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].text_value, "Fault Detected! 33.33% channels in fault");
  EXPECT_EQ(again[0].type, "November142023_1_1_FaultAlert");
  EXPECT_EQ(again[0].severity, "low");
}

TEST_F(Detection, GroupsKeepTheirOwnFaultState) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  // Group 1 in fault; group 2 then faults and recovers while group 1 stays.
  Cognira both{{"1", {{"a", kFaulty}, {"b", kFaulty}}}, {"2", {{"c", kFaulty}, {"d", kNormal}}}};
  Cognira only1{{"1", {{"a", kFaulty}, {"b", kFaulty}}}, {"2", {{"c", kNormal}, {"d", kNormal}}}};
  EXPECT_EQ(step(d, both).size(), 4u);
  std::vector<asyncMsg> normal;
  for (int i = 0; i < 4; ++i) {
    for (const auto& r : step(d, only1)) {
      if (r.type == "info") normal.push_back(r);
    }
  }
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0].group_id, 2);
  EXPECT_TRUE(d.in_fault("1"));
  EXPECT_FALSE(d.in_fault("2"));
}

// The first bands of every run have zero width: they judge nothing, so a
// start raises no fault alert from them, and they leave no row behind.
TEST_F(Detection, ZeroWidthBandsAreNotJudgedAndARowOfNoneIsNotCounted) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  const ChannelAiOutput outside{5, 6, 5}, inside{5, 5, 5};
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(step(d, message(outside, inside)).empty()) << i;
    EXPECT_TRUE(step(d, {{"1", {{"a", outside}, {"b", outside}}}}).empty()) << i;
  }
  EXPECT_TRUE(d.window("1")->Cycles.empty());
  EXPECT_FALSE(d.window("2")->Cycles.empty());  // its bands have width: judged as ever
  EXPECT_FALSE(d.in_fault("1"));
  EXPECT_TRUE(ids.entry("1").Id.empty());

  // Beside a zero-width band the share is taken over the judged channel only.
  auto records = step(d, message(outside, kFaulty));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 100.00% channels in fault");
  EXPECT_NE(records[0].text_json.find(R"(,"b",)"), std::string::npos) << records[0].text_json;
  EXPECT_EQ(records[0].text_json.find(R"(,"a",)"), std::string::npos) << records[0].text_json;
  EXPECT_EQ(d.window("1")->Cycles.at(0).Rows.at(0).JudgedChannels, 1);
}

TEST_F(Detection, ABandSoNarrowThatTheDeviationOverflowsIsAFaultWhoseTableCannotBeWritten) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  const float tiny = std::numeric_limits<float>::denorm_min();
  auto records = step(d, message({tiny, 10, 0}, kNormal));  // 10 / 1.4e-45: +inf
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 50.00% channels in fault");
  EXPECT_EQ(records[0].text_json, "");
}

// A stale feed leaves channels out of their group, or the group out of the
// message: the missing ones count neither as faulty nor as normal, and an
// absent group is not touched.
TEST_F(Detection, MissingChannelsAndGroupsCountNeitherWay) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  auto records = step(d, {{"1", {{"a", kFaulty}}}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 100.00% channels in fault");  // 1 of 1
  EXPECT_TRUE(d.window("2")->Cycles.empty());
  EXPECT_FALSE(d.in_fault("2"));

  // While group 1 is absent nothing of it changes: no row, no record, no
  // back-to-normal.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(step(d, {{"2", {{"c", kNormal}, {"d", kNormal}}}}).empty());
  }
  EXPECT_EQ(d.window("1")->Cycles.at(0).Rows.size(), 1u);
  EXPECT_TRUE(d.in_fault("1"));
  EXPECT_EQ(d.window("2")->Cycles.size(), 3u);

  // Back with one channel of two: 1 fault in 2 + 1 judged points.
  records = step(d, {{"1", {{"b", kNormal}}}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 50.00% channels in fault");
}

// The back-to-normal test is "at least 98 % normal": exactly 98 % is enough.
TEST_F(Detection, ExactlyNinetyEightPercentNormalIsBackToNormal) {
  config.AI_general.SplitCounter = 24;  // "less": the walk takes 25 rows, 50 points
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  auto first = step(d, message(kFaulty, kNormal));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].text_value, "Fault Detected! 50.00% channels in fault");
  // After k normal rows the share is 1 / (2 (k + 1)): above 2 % up to k = 23.
  for (int k = 1; k <= 23; ++k) {
    for (const auto& r : step(d, message(kNormal, kNormal))) {
      EXPECT_NE(r.type, "info") << k << ": " << r.text_value;
    }
  }
  auto back = step(d, message(kNormal, kNormal));  // 1 of 50 points: 2 %, 98 % normal
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text_value, "98.00% channels are normal");
  EXPECT_EQ(back[0].type, "info");
  EXPECT_FALSE(d.in_fault("1"));
}

// Records that would take the message beyond its limit are not made, and
// the alert they would have carried is not marked sent: the next message
// with room raises it with the series' first id.
TEST_F(Detection, AGroupWhoseRecordsDoNotFitKeepsItsAlertState) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  notes = {};
  auto none = d.detect(message(kFaulty, kFaulty), notes, 600);
  ASSERT_FALSE(none);
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "The fault records of group 1 are left out: the message would pass 600 bytes"));
  EXPECT_FALSE(d.in_fault("1"));
  EXPECT_TRUE(ids.entry("1").Id.empty());
  auto records = step(d, message(kFaulty, kFaulty));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].type, "November142023_0_1_FaultAlert");
  auto text = encode(MQTTMsg<asyncMsg>{"dev", ASYNC_CHANNEL_DEFINITION_ID, records});
  ASSERT_TRUE(text);
  EXPECT_GT(text.value().size(), 600u);
}

TEST_F(Detection, TheFaultTableHoldsTheNewestRowsThatFit) {
  std::vector<RowDetails> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({clock.now(), "c" + std::to_string(i), 0, 20, 10, 100});
  std::size_t cut = 0;
  const std::string table = generateFaultJsonText(rows, 4096, &cut);
  EXPECT_LE(table.size(), 4096u);
  EXPECT_GT(cut, 0u);
  EXPECT_LT(cut, 400u);
  auto parsed = nlohmann::json::parse(table);
  ASSERT_EQ(parsed["data"].size(), 400u - cut);
  EXPECT_EQ(parsed["data"][0][1], "c0");
  EXPECT_NE(generateFaultJsonText(rows, kMaxFaultTableBytes, &cut).find(R"("c399")"), std::string::npos);
  EXPECT_EQ(cut, 0u);
}

TEST_F(Detection, AMessageOfManyUnknownNamesMakesAFewLines) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  Cognira bands;
  ChannelData unknown;
  for (int i = 0; i < 30; ++i) unknown.push_back({"zz" + std::to_string(i), kFaulty});
  bands.push_back({"1", unknown});
  for (int g = 100; g < 130; ++g) bands.push_back({std::to_string(g), {{"a", kFaulty}}});
  EXPECT_TRUE(step(d, bands).empty());
  EXPECT_EQ(notes.lines.size(), 2 * (kMaxNamedWarnings + 1));
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "Channel names not found in configuration file: 22 more in this message"));
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "Groups without a fault-detection window: 22 more in this message"));
}

TEST_F(Detection, PriorityModeCountsListedChannelsAndSkipsWhatItCannotPlace) {
  config.Outlane.Alert_Detection.PriorityFaultDetection.Enabled = true;
  config.Outlane.Alert_Detection.PriorityFaultDetection.Channels = {"a", "a", "c", "zz"};
  FaultDetector d(config, FaultDetector::Mode::Priority, "dev", ids, clock);
  ASSERT_NE(d.window("1"), nullptr);
  EXPECT_EQ(d.window("1")->TotalChannelsInEachRow, 1);  // a only, listed twice
  EXPECT_EQ(d.window("3"), nullptr);                    // e is not listed

  Cognira bands{{"9", {{"a", kFaulty}}},
                {"3", {{"e", kFaulty}}},
                {"2", {{"zz", kFaulty}, {"c", kNormal}}},
                {"1", {{"a", kFaulty}, {"b", kNormal}}}};
  auto records = step(d, bands);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].group_id, 1);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 100.00% channels in fault");
  EXPECT_EQ(records[0].severity, "critical");
  EXPECT_TRUE(notes.has(Notes::Level::Warning, "group 9: group skipped"));
  EXPECT_TRUE(notes.has(Notes::Level::Warning, "group 3: group skipped"));
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "Channel name not found in configuration file. Received by Cognira "
                        "Channel Name: zz"));
}

}  // namespace
}  // namespace Dispatra
