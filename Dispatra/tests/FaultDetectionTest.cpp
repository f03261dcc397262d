// Fault detection: the window walk, the share thresholds and severities,
// alert and back-to-normal per group, zero-width bands and priority mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "DetectionFixture.h"
#include "FaultDetection.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

// The initialiser order is U, R, L: upper bound, actual value, lower bound. Here 5 lies inside 0
// to 10.
const ChannelAiOutput kNormal{10, 5, 0};
const ChannelAiOutput kFaulty{10, 20.1f, 0};  // 101 % of the width outside

// A filler instance whose contents are not checked. One per row makes the number of instances
// returned equal the number of rows walked.
RowDetails mark() { return RowDetails{{}, "x", 0, 0, 0, 0}; }

TEST(FaultWindow, TheWalkTakesTheNewestRowsPlusOneAcrossCycles) {
  // With a split of 10, "less" takes one whole split plus one, 11 rows, and "more" takes half plus
  // one, 6 rows. An empty setting acts as "less", and letter case does not matter. Three stored
  // rows cap the walk at 3. A split of 1 with "more" takes no row at all, not the one extra row.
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
    // 25 rows at 10 a cycle leave only 5 in the newest cycle, so walks of 6, 8 or 11 rows must
    // continue into the cycle before it.
    for (int i = 0; i < c.rows_added; ++i) AddRow(w, 1, {mark()});
    const float n = sensitivity_for(c.sensitivity).NumberOfCycles;
    EXPECT_EQ(getAbnormalInstancesInCycle(w, n).size(), c.rows_taken)
        << c.split << " " << c.sensitivity;
    // Each row has one faulty channel out of one, so a walk of any length gives 100. A walk of no
    // rows must give 0 rather than the NaN of 0/0.
    EXPECT_EQ(getPercentageOfFaultInCycle(w, n), c.rows_taken ? 100.0f : 0.0f);
  }

  // A full window starts a new cycle and drops the oldest one.
  CycleSystem w;
  // Thirty rows fill three cycles, IDs 0 to 2. The next row opens ID 3 and removes ID 0, so the
  // count stays at three. CurrentCycle follows the ID, which keeps growing, and is therefore no
  // index into Cycles.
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

// The share divides by the rows really present: 7 faulty of 1 row times 20 channels is 35 %,
// although the walk could take more rows.
TEST(FaultWindow, ShareAndSeverityThresholds) {
  CycleSystem w;
  w.MaxRows = 10;
  w.TotalChannelsInEachRow = 20;
  AddRow(w, 7, {});
  EXPECT_EQ(getPercentageOfFaultInCycle(w, 1.0f), 35.0f);

  // Each threshold belongs to the higher severity: 20 is already "low" while 19.99 is still
  // "info".
  struct Case {
    float p;
    const char* severity;
  } cases[] = {{0, "info"}, {19.99f, "info"}, {20, "low"}, {34.99f, "low"}, {35, "medium"},
               {50, "high"}, {69.99f, "high"}, {70, "critical"}, {100, "critical"}};
  for (const Case& c : cases) EXPECT_EQ(fault_severity(c.p), c.severity) << c.p;
}

class Detection : public ::testing::Test {
 protected:
  // Pinning the zone keeps text formatted in local time the same on every machine. tzset makes the
  // C library take up the changed variable.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Group 2 is healthy in these messages, so a record for it would mean that state leaked from
  // group 1.
  static Cognira message(ChannelAiOutput a, ChannelAiOutput b) {
    return {{"1", {{"a", a}, {"b", b}}}, {"2", {{"c", kNormal}, {"d", kNormal}}}};
  }
  // Runs one detection cycle. Notes are cleared first, so a later check sees only this call's
  // notes. The error "feed list empty" means there was nothing to send and becomes an empty list;
  // another error text fails the test.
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
  // The clock must be declared before ids, because members are built in declaration order and ids
  // is built from it.
  TestSupport::ManualClock clock;
  Type ids{clock};
  Notes notes;
};

TEST_F(Detection, AFaultAlertsThenGoesBackToNormalOnceAndTheNextFaultHasANewId) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  auto first = step(d, message(kFaulty, kNormal));
  // An alert brings two records: the alert itself, then one with the device name.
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
  // The table lists lower, actual, upper, the reverse of the initialiser order. Only the faulty
  // channel a gets a row; b is left out.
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
  // 1/6 is 16.67 %, too little for an alert, but the faulty row is still inside the walk, so the
  // group stays in fault and nothing is sent.
  EXPECT_TRUE(step(d, message(kNormal, kNormal)).empty());
  auto back = step(d, message(kNormal, kNormal));
  // Going back to normal sends a single record, without the device name record that follows an
  // alert.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text_value, "100.00% channels are normal");
  EXPECT_EQ(back[0].current_value, 100);
  EXPECT_EQ(back[0].type, "info");
  EXPECT_EQ(back[0].severity, "info");
  EXPECT_EQ(back[0].text_json, "");
  EXPECT_EQ(back[0].group_id, 1);
  EXPECT_FALSE(d.in_fault("1"));
  EXPECT_TRUE(step(d, message(kNormal, kNormal)).empty());

  // Two faulty channels in the newest row and two healthy rows before it give 2/6, or 33.33 %,
  // just under the 35 % for "medium". The number after the date in the type moves from 0 to 1 for
  // the new fault.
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
  // Group 2 passes through 1/4, 1/6 and 0/6, so it recovers on the third step. The fourth step
  // shows that the recovery is not sent again.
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

TEST_F(Detection, AZeroWidthBandOutsideIsAFaultWhoseTableCannotBeWritten) {
  FaultDetector d(config, FaultDetector::Mode::Normal, "dev", ids, clock);
  // With zero width, a gives 1/0, which exceeds any limit, and b gives 0/0, a NaN that compares
  // false.
  auto records = step(d, message({5, 6, 5}, {5, 5, 5}));  // a: +inf, b: NaN (not faulty)
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text_value, "Fault Detected! 50.00% channels in fault");
  // Infinity has no JSON form, so the table stays empty, but the alert is still sent.
  EXPECT_EQ(records[0].text_json, "");
}

TEST_F(Detection, PriorityModeCountsListedChannelsAndSkipsWhatItCannotPlace) {
  // The list must be set before the detector is built, since the windows already exist right after
  // construction.
  config.Outlane.Alert_Detection.PriorityFaultDetection.Enabled = true;
  config.Outlane.Alert_Detection.PriorityFaultDetection.Channels = {"a", "a", "c", "zz"};
  FaultDetector d(config, FaultDetector::Mode::Priority, "dev", ids, clock);
  ASSERT_NE(d.window("1"), nullptr);
  EXPECT_EQ(d.window("1")->TotalChannelsInEachRow, 1);  // a only, listed twice
  EXPECT_EQ(d.window("3"), nullptr);                    // e is not listed

  // The groups that cannot be placed come first, so group 1 is reached only if skipping continues
  // with the next group. In group 2 the unknown zz is noted, and the healthy c gives no record.
  Cognira bands{{"9", {{"a", kFaulty}}},
                {"3", {{"e", kFaulty}}},
                {"2", {{"zz", kFaulty}, {"c", kNormal}}},
                {"1", {{"a", kFaulty}, {"b", kNormal}}}};
  auto records = step(d, bands);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].group_id, 1);
  // Only a counts, so the share is 1/1. Counting b as well would give 50 %.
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
