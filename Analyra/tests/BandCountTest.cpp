// The out-of-band count: tolerances, severities, penalty rows, exporter
// cells, the Normara channels and groups missing from a message.
#include "BandCount.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace Analyra;

CountInput input(double intensity = 3) {
  CountInput in;
  in.group_ids = {1, 2};
  in.intensity = {intensity, 1};
  in.channels = {{"p", 1}, {"q", 1}, {"z", 2}};
  in.exporter_cells = true;
  in.now_text = "2024-05-01T13:04:05Z";
  return in;
}

OutputList records() {
  OutputList out;
  out.emplace_back(1, true);
  out.emplace_back(2, true);
  return out;
}

TEST(BandCount, SeverityAndRowsTable) {
  struct Case {
    float R;
    double red;
    const char* row_cell;  // nullptr: in band
    const char* alarm;
  };
  for (const Case& c : {Case{10.000009f, 0, nullptr, "0"}, {10.0001f, 1, "1.0", "1"}, {12, 1, "1.0", "1"},
                        {20, 2.6457513110645907, "2.646", "2.645751"}, {-10, 2.6457513110645907, "2.646", "2.645751"},
                        {-0.0001f, 1, "1.0", "1"}}) {
    OutputList out = records();
    BandTable bands{{"1", {{"p", {10, c.R, 0}}}}};
    CountResult r = getRedCounterSub(bands, input(), out);
    EXPECT_NEAR(r.redCounter[0], c.red, 1e-6) << c.R;
    EXPECT_EQ(r.cpg[0], 2) << c.R;  // q is missing: read as 0s, in band, counted
    ASSERT_EQ(r.csvData[0].size(), 10u);
    EXPECT_EQ(r.csvData[0][4], c.alarm) << c.R;
    EXPECT_EQ(r.csvData[0][9], "0");
    auto rc = out[0].root_cause();
    if (c.row_cell == nullptr) {
      EXPECT_TRUE(rc.temp.empty());
      EXPECT_TRUE(out[0].abnormal_channels().empty());
    } else {
      ASSERT_EQ(rc.temp.size(), 1u);
      EXPECT_EQ(rc.temp[0][0], "2024-05-01T13:04:05Z");
      EXPECT_EQ(rc.temp[0][1], "p");
      EXPECT_EQ(rc.temp[0][4], "10.000");
      EXPECT_EQ(rc.temp[0][5], c.row_cell) << c.R;
      EXPECT_EQ(out[0].abnormal_channels(), std::vector<std::string>{"p"});
    }
  }
}

TEST(BandCount, InvertedBandNormaraAndAbsentGroups) {
  OutputList out = records();
  CountInput in = input();
  // An inverted band (U < L) has no severity: 1 per out-of-band channel.
  BandTable bands{{"1", {{"p", {0, 30, 10}}}}, {"9", {{"p", {1, 5, 0}}}}};
  in.normara = NormaraBounds{2, 1, 0};
  CountResult r = getRedCounterSub(bands, in, out);
  EXPECT_EQ(r.redCounter[0], 1);
  EXPECT_EQ(r.cpg[0], 2 + 12);
  // Group 2 is not in the message: not counted, no exporter row.
  EXPECT_EQ(r.cpg[1], 0);
  EXPECT_FALSE(r.present[1]);
  EXPECT_TRUE(r.csvData[1].empty());
  // Group 9 matches no configured group: skipped, reported, not charged.
  EXPECT_EQ(r.unknown_groups, std::vector<std::string>{"9"});

  in.normara = NormaraBounds{2, 4, 0};  // 2 above U with w = 1: severity with t = 3
  CountResult n = getRedCounterSub({}, in, out);
  EXPECT_NEAR(n.redCounter[0], 12 * 2.6457513110645907, 1e-9);
  EXPECT_EQ(n.cpg[0], 12);
}

TEST(BandCount, MergeReplacesWholeGroupsAndKeepsTheRest) {
  BandTable t;
  ASSERT_TRUE(merge_bands(R"({"1":{"p":{"U":1.5,"R":1,"L":0.5},"q":{"U":2,"R":2,"L":2}},"2":{"z":{}}})", t).ok());
  ASSERT_TRUE(merge_bands(R"({"1":{"q":{"U":3,"R":3,"L":3}}})", t).ok());
  EXPECT_EQ(t["1"].size(), 1u);
  EXPECT_EQ(t["1"]["q"].U, 3.0f);
  EXPECT_EQ(t["2"]["z"].R, 0.0f);
  for (const char* bad : {"", "not json", "[1,2]", R"({"1":5})"}) {
    EXPECT_FALSE(merge_bands(bad, t).ok()) << bad;
  }
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t["1"]["q"].U, 3.0f);

  // Beyond single precision a field reads as 0 (never as an infinity, which
  // no Analytics message can carry); the band's other fields stand.
  ASSERT_TRUE(merge_bands(R"({"3":{"w":{"U":1e39,"R":-3.5e38,"L":3.4028235e38}}})", t).ok());
  EXPECT_EQ(t["3"]["w"].U, 0.0f);
  EXPECT_EQ(t["3"]["w"].R, 0.0f);
  EXPECT_EQ(t["3"]["w"].L, std::numeric_limits<float>::max());
}

TEST(BandCount, LocalTimeWithOffset) {
  const std::string text = rfc3339_local(1'714'568'645);
  // YYYY-MM-DDThh:mm:ss then Z or +hh:mm / -hh:mm
  ASSERT_GE(text.size(), 20u) << text;
  EXPECT_EQ(text[10], 'T');
  const std::string zone = text.substr(19);
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << text;
}

}  // namespace
