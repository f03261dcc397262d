// The out-of-band count: tolerances, severities, penalty rows, exporter
// cells, the Normara channels and groups and channels missing from a
// message; the decoding of band messages.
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
    EXPECT_EQ(r.cpg[0], 1) << c.R;  // q is not in the message: not judged
    ASSERT_EQ(r.csvData[0].size(), 10u);
    EXPECT_EQ(r.csvData[0][4], c.alarm) << c.R;
    EXPECT_EQ(std::vector<std::string>(r.csvData[0].begin() + 5, r.csvData[0].end()),
              (std::vector<std::string>{"", "", "", "0", ""}));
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
  BandTable bands{{"1", {{"p", {0, 30, 10}}}}};
  in.normara = NormaraBounds{2, 1, 0};
  CountResult r = getRedCounterSub(bands, in, out);
  EXPECT_EQ(r.redCounter[0], 1);
  EXPECT_EQ(r.cpg[0], 1 + 12);
  // The Normara channels have their cells too, as the table's header names
  // them: the offline recompute then counts what the service counted.
  ASSERT_EQ(r.csvData[0].size(), 5u * (2 + 12));
  EXPECT_EQ(std::vector<std::string>(r.csvData[0].begin() + 10, r.csvData[0].begin() + 15),
            (std::vector<std::string>{"0.000000", "1.000000", "2.000000", "0", "0"}));
  // Group 2 is not in the message: not counted, blank cells.
  EXPECT_EQ(r.cpg[1], 0);
  EXPECT_FALSE(r.present[1]);
  EXPECT_EQ(r.csvData[1], (std::vector<std::string>{"", "", "", "0", ""}));

  in.normara = NormaraBounds{2, 4, 0};  // 2 above U with w = 1: severity with t = 3
  CountResult n = getRedCounterSub({{"1", {{"q", {1, 0.5f, 0}}}}}, in, out);
  EXPECT_NEAR(n.redCounter[0], 12 * 2.6457513110645907, 1e-9);
  EXPECT_EQ(n.cpg[0], 13);
  EXPECT_EQ(n.csvData[0][5 * 2 + 4], "2.645751");

  // Without the first group the Normara channels count nowhere.
  CountResult none = getRedCounterSub({{"2", {{"z", {1, 0.5f, 0}}}}}, in, out);
  EXPECT_EQ(none.cpg[0], 0);
  EXPECT_EQ(none.redCounter[0], 0);
  EXPECT_EQ(none.csvData[0].size(), 5u * (2 + 12));
  EXPECT_EQ(none.cpg[1], 1);
}

TEST(BandCount, DecodeKeepsConfiguredGroupsAndUsableBandsOnly) {
  const BandLayout layout = band_layout({1, 2}, {{"p", 1}, {"q", 1}, {"z", 2}});
  auto m = decode_bands(
      R"({"1":{"p":{"U":1.5,"R":1,"L":0.5},"q":{"U":1e39,"R":1,"L":0},"extra":{"U":1,"R":1,"L":1}},)"
      R"("9":{"p":{"U":1,"R":1,"L":1}},"2":{"z":{"U":1,"R":"1","L":0}}})",
      layout);
  ASSERT_TRUE(m.ok()) << m.error().text;
  // q is beyond single precision and z's value is a text: each refused
  // alone, so group 2 has no usable band and is not in the table.
  EXPECT_EQ(m.value().bands.size(), 1u);
  EXPECT_EQ(m.value().bands.at("1").size(), 1u);
  EXPECT_EQ(m.value().bands.at("1").at("p").U, 1.5f);
  EXPECT_EQ(m.value().refused_bands, 2u);
  EXPECT_EQ(m.value().first_refused, "1/q");
  EXPECT_EQ(m.value().unknown_groups, std::vector<std::string>{"9"});

  // The largest float and what rounds to it still read; a missing field or
  // a band that is not an object does not.
  auto edge = decode_bands(
      R"({"1":{"p":{"U":3.4028235e38,"R":-3.4028235e38,"L":0},"q":{"U":1,"R":1}},"2":{"z":5}})", layout);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge.value().bands.at("1").at("p").U, std::numeric_limits<float>::max());
  EXPECT_EQ(edge.value().bands.at("1").at("p").R, -std::numeric_limits<float>::max());
  EXPECT_EQ(edge.value().refused_bands, 2u);

  // A long key is reported cut.
  auto long_key = decode_bands("{\"" + std::string(1000, 'k') + "\":{}}", layout);
  ASSERT_TRUE(long_key.ok());
  EXPECT_EQ(long_key.value().unknown_groups.at(0), std::string(kMaxReportedKeyBytes, 'k') + "...");

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& bad : {std::string(""), std::string("not json"), std::string("[1,2]"),
                                 std::string(R"({"1":5})"), std::string(R"({"1":{"p":{"U":1e400}}})"),
                                 "{\"1\":" + deep + "}", std::string(kMaxBandPayloadBytes + 1, ' ')}) {
    EXPECT_FALSE(decode_bands(bad, layout).ok()) << bad.substr(0, 40);
  }
}

TEST(BandCount, FloatRangeAndSeverityEdges) {
  EXPECT_EQ(to_f32(3.4028235677973362e38), std::numeric_limits<float>::max());  // just below halfway
  EXPECT_FALSE(to_f32(3.4028235677973366e38).has_value());                    // halfway rounds to inf
  EXPECT_FALSE(to_f32(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(to_f32(-std::numeric_limits<double>::infinity()).has_value());
  // d so large that the severity is not finite: weight 1, never +Inf.
  EXPECT_FALSE(severity(1e-100, 1e100, 0, 2).has_value());
  EXPECT_EQ(judge_band(1e-100, 1e100, 0, 2, 1e-6).weight(), 1);
  EXPECT_EQ(judge_band(0, 30, 10, 3, 1e-6).weight(), 1);  // inverted band
  EXPECT_EQ(judge_band(10, 10.0000005, 0, 3, 1e-6).weight(), 0);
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
