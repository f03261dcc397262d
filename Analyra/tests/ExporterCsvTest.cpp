// Exporter tables and the offline recompute: file names, headers, the
// stored-row severity with its tighter tolerance, HealthScore.csv, and the
// tables the recompute refuses.
#include "ExporterCsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "support/TempDir.h"

namespace {

using namespace Analyra;

// With Memory 0.9 the load's divisor starts at channels / (1 - 0.9), which is 10 for one channel,
// and stays there while that channel is counted. Hysteresis 4 divides a rise of the score,
// Hysteresis2 5 a fall of the load.
GroupParams group(int id, int channels) {
  GroupParams p;
  p.GroupID = id;
  p.Memory = 0.9;
  p.Hysteresis = 4;
  p.Hysteresis2 = 5;
  p.Noise = 0.005;
  p.Aging = 0.1;
  p.Intensity = 2;
  p.channels = channels;
  return p;
}

TEST(ExporterCsv, NamesHeadersAndStartOutput) {
  EXPECT_EQ(table_path("", "", "3"), "data/Exporter/output/output_csv_group_3.csv");
  EXPECT_EQ(table_path("", "run7", "3"), "data/Exporter/output/run7_output_csv_group_3.csv");
  for (const char* ok : {"run7", "a.b-c_d"}) EXPECT_TRUE(is_plain_name(ok)) << ok;
  // The name becomes part of a file name. Two dots in a row fail even inside a word, while the
  // single dot of a.b-c_d passes.
  for (const char* bad : {"", "../x", "a/b", "..", "a..b", "a b", "x\n"}) EXPECT_FALSE(is_plain_name(bad)) << bad;

  TestSupport::TempDir dir;
  const std::string root = dir.path().string() + "/";
  dir.write("data/Exporter/output/output_csv_group_3.csv", "old,content\n1,2\n");
  ASSERT_TRUE(start_output({{"3", {"temp", "a,b"}}}, "", root).ok());
  // Five columns per channel. The comma in the second name forces quotes around its headers, so a
  // CSV reader still counts ten columns.
  EXPECT_EQ(dir.read("data/Exporter/output/output_csv_group_3.csv"),
            "temp_L,temp_R,temp_U,temp_HealthScore,temp_Alarm,\"a,b_L\",\"a,b_R\",\"a,b_U\",\"a,b_HealthScore\","
            "\"a,b_Alarm\"\n");
  Support::CsvRecord cells{"0.000000", "1.000000", "2.000000", "0", "0"};
  fill_health_cells(cells, 0.5);
  EXPECT_EQ(cells[3], "0.500000");
  ASSERT_TRUE(append_row(table_path(root, "", "3"), cells).ok());
  EXPECT_NE(dir.read("data/Exporter/output/output_csv_group_3.csv").find("\n0.000000,1.000000,2.000000,0.500000,0\n"),
            std::string::npos);
  EXPECT_FALSE(start_output({{"4", {"x"}}}, "", root + "missing/").ok());
}

TEST(ExporterCsv, StoredRowSeverityTable) {
  struct Case {
    const char* R;
    double red;
  };
  // The band is 0 to 2 in these rows. Stored cells carry six decimals, so an excess of 0.0000005
  // is taken as rounding and weighs 0, while 0.000005 already weighs 1.
  for (const Case& c : {Case{"4", 1.802776}, {"2.5", 1}, {"2.000005", 1}, {"2.0000005", 0}, {"1", 0}}) {
    auto red = getRedCounterCSV({"0", c.R, "2", "0", "0"}, 2);
    ASSERT_TRUE(red.ok());
    EXPECT_NEAR(red.value().red, c.red, 1e-6) << c.R;
    EXPECT_EQ(red.value().channels, 1u);
  }
  for (const char* bad : {"x", "nan", "inf", "1e999", " 1"}) {
    EXPECT_FALSE(getRedCounterCSV({"0", bad, "2", "0", "0"}, 2).ok()) << bad;
  }
  // An inverted band weighs 1, as in the service, never a negative
  // severity; a block without a band is a channel the message left out.
  auto inverted = getRedCounterCSV({"10", "30", "0", "1", "1", "", "", "", "1", ""}, 3);
  ASSERT_TRUE(inverted.ok());
  EXPECT_EQ(inverted.value().red, 1);
  EXPECT_EQ(inverted.value().channels, 1u);
  // R without L and U is half a block, not a channel left out, so the row is refused instead of
  // being counted as zero channels.
  EXPECT_FALSE(getRedCounterCSV({"", "1", "", "1", ""}, 3).ok());
}

TEST(ExporterCsv, RecomputeWritesOneLinePerRowAndOneFieldPerGroup) {
  TestSupport::TempDir dir;
  const std::string root = dir.path().string() + "/";
  dir.write("data/Exporter/output/output_csv_group_1.csv",
            "a_L,a_R,a_U,a_HealthScore,a_Alarm\n0,1,2,1,0\n0,4,2,1,1\n0,1,2,1,0\n");
  dir.write("data/Exporter/output/output_csv_group_2.csv",
            "b_L,b_R,b_U,b_HealthScore,b_Alarm\n0,1,2,1,0\n0,1,2,1,0\n0,1,2,1,0\n");
  // The stored scores are 1 throughout, yet group 1 must drop in row 2, so the score is computed
  // from L, R and U. Group 2 stays inside its band and keeps 1.
  ASSERT_TRUE(createHealthScoreCSV({group(1, 1), group(2, 1)}, "", root).ok());
  // Group 1, c = 1, B = 10: A = 0, 1.802776, 1.802776 - (1.802776 - 1.622498)/5.
  const double rD2 = 1.8027756377319946 / 10;
  const double H2 = std::exp(-(rD2 - 0.005) / 0.1);
  const double A3 = 1.8027756377319946 - (1.8027756377319946 - 1.8027756377319946 * 0.9) / 5;
  // A rising score moves a quarter of the way: the raw value is about 0.1797, so H3 is 0.1733 +
  // 0.0064 / 4, about 0.1749.
  const double H3 = H2 + (std::exp(-(A3 / 10 - 0.005) / 0.1) - H2) / 4;
  char want[200];
  std::snprintf(want, sizeof want, "1.000000,1.000000\n%f,1.000000\n%f,1.000000\n", H2, H3);
  EXPECT_EQ(dir.read("data/Exporter/output/HealthScore.csv"), want);
}

TEST(ExporterCsv, RecomputeRefusesBrokenTablesNamingThem) {
  struct Case {
    const char* what;
    const char* table2;  // nullptr: missing
    const char* expect;
  };
  for (const Case& c : {Case{"missing", nullptr, "output_csv_group_2.csv"},
                        {"partial block", "b_L,b_R,b_U\n0,1,2\n0,1,2\n", "whole blocks"},
                        {"uneven rows", "b_L,b_R,b_U,b_H,b_A\n0,1,2,1,0\n0,1,2\n", "output_csv_group_2.csv"},
                        {"row count", "b_L,b_R,b_U,b_H,b_A\n0,1,2,1,0\n", "data rows"},
                        {"not a number", "b_L,b_R,b_U,b_H,b_A\n0,x,2,1,0\n0,1,2,1,0\n", "not a number"}}) {
    TestSupport::TempDir dir;
    const std::string root = dir.path().string() + "/";
    dir.write("data/Exporter/output/output_csv_group_1.csv", "a_L,a_R,a_U,a_H,a_A\n0,1,2,1,0\n0,1,2,1,0\n");
    if (c.table2) dir.write("data/Exporter/output/output_csv_group_2.csv", c.table2);
    auto st = createHealthScoreCSV({group(1, 1), group(2, 1)}, "", root);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().text.find(c.expect), std::string::npos) << c.what << ": " << st.error().text;
    // Group 1's table could be recomputed in each of these cases, yet a fault in the second table
    // must keep the result file from appearing at all.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/Exporter/output/HealthScore.csv")) << c.what;
  }
  EXPECT_FALSE(createHealthScoreCSV({}, "").ok());
}

TEST(ExporterCsv, RecomputeRefusesWhatTheServiceRefuses) {
  TestSupport::TempDir dir;
  const std::string root = dir.path().string() + "/";
  dir.write("data/Exporter/output/output_csv_group_1.csv", "a_L,a_R,a_U,a_H,a_A\n0,4,2,1,0\n0,1,2,1,0\n");
  struct Case {
    const char* what;
    void (*spoil)(GroupParams&);
  };
  // Aging and Hysteresis are divisors, and Memory 1 would make the starting divisor channels / (1
  // - Memory) infinite. DTNM does not enter the score, but the recompute refuses a negative one
  // too.
  for (const Case& c : {Case{"Aging 0", [](GroupParams& g) { g.Aging = 0; }},
                        {"Hysteresis 0", [](GroupParams& g) { g.Hysteresis = 0; }},
                        {"Memory 1", [](GroupParams& g) { g.Memory = 1; }},
                        {"negative DTNM", [](GroupParams& g) { g.DTNM = -1; }}}) {
    GroupParams g = group(1, 1);
    c.spoil(g);
    auto st = createHealthScoreCSV({g}, "", root);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().text.find("Health group 1: "), std::string::npos) << st.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/Exporter/output/HealthScore.csv")) << c.what;
  }
}

TEST(ExporterCsv, RecomputeCountsOnlyTheBandsARowHolds) {
  TestSupport::TempDir dir;
  const std::string root = dir.path().string() + "/";
  // Row 2: channel b left out; row 3: the group left out (its score
  // stands); row 4: both again.
  dir.write("data/Exporter/output/output_csv_group_1.csv",
            "a_L,a_R,a_U,a_H,a_A,b_L,b_R,b_U,b_H,b_A\n"
            "0,4,2,1,1,0,1,2,1,0\n"
            "0,4,2,1,1,,,,1,\n"
            ",,,1,,,,,1,\n"
            "0,1,2,1,0,0,1,2,1,0\n");
  ASSERT_TRUE(createHealthScoreCSV({group(1, 2)}, "", root).ok());
  const double s = 1.8027756377319946;
  GroupParams g = group(1, 2);
  // B starts at 2 / 0.1 = 20. Row 1 leaves it at 20; row 2 counts one channel, so B falls to 1 +
  // 18 = 19 while A grows from 1.802776 to 3.425274.
  double A = 0, B = 2 / (1 - g.Memory), H = 1;
  std::string want;
  // Follows the recompute, with c as the number of bands in the row. A and B have to be updated
  // before raw, which uses both; a fall of A and a rise of H are slowed, the other directions are
  // not.
  auto step = [&](double red, double c) {
    const double tempA = red + A * g.Memory;
    A = tempA < A ? A - (A - tempA) / g.Hysteresis2 : tempA;
    B = c + B * g.Memory;
    const double raw = std::exp(-(A / B - g.Noise) / g.Aging);
    H = raw > H ? H + (raw - H) / g.Hysteresis : raw;
    if (H > 1) H = 1;
  };
  auto line = [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%f\n", H);
    want += buf;
  };
  step(s, 2), line();
  step(s, 1), line();
  // No step for the empty row: A, B and H stand still, so the decay by Memory does not run either
  // and row 4 goes on from row 2.
  line();
  step(0, 2), line();
  EXPECT_EQ(dir.read("data/Exporter/output/HealthScore.csv"), want);
}

}  // namespace
