// The group result record: the exact Analytics payload, the penalty table
// folded at a classified publication, and a classification written by a
// worker during publication appearing exactly once.
#include "rootcause/output/AnalyticsOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace Analyra;

// Text of a record for group 1 that holds no results. Character 11 is the group number, so a test
// can replace that one character with 7 to get the empty record of group 7.
const char* kFresh =
    R"({"GroupId":1,"HealthScore":0,"DTM":0,"RL":0,"DutyRate":0,"AbnormalChannels":null,)"
    R"("RootCause":{"Classification":"","Confidence":0,"TroubleshootingSteps":"","JsonText":"","IsIgnored":0}})";

// The last cell goes in as the severity of the row. The transfer later replaces it with the row's
// share of the score change, so cell 5 means different things before and after.
PenaltyRow row(const std::string& name, const std::string& severity) {
  return {"2024-05-01T13:04:05+02:00", name, "0.000", "12.000", "10.000", severity};
}

TEST(AnalyticsOutput, PayloadGoldens) {
  OutputList none;
  EXPECT_EQ(analytics_payload(none).value(), "[]");
  OutputList one;
  one.emplace_back(1, false);
  EXPECT_EQ(analytics_payload(one).value(), std::string("[") + kFresh + "]");

  OutputList two;
  two.emplace_back(1, false);
  two.emplace_back(7, true);
  two[0].SetResults(0.95122945f, 89.5f, 365.0004f, 100);
  two[0].SetAbnormalChannelsSingle("a<b&\"c\"");
  // This group has collected no penalty rows, so its table comes out with a Total of 0.000 alone.
  two[1].SetRootCause({"Bearing", 0.25f, "Grease it\n", 1});
  const std::string want =
      R"([{"GroupId":1,"HealthScore":0.95122945,"DTM":89.5,"RL":365.0004,"DutyRate":100,)"
      R"("AbnormalChannels":["a\u003cb\u0026\"c\""],"RootCause":{"Classification":"","Confidence":0,)"
      R"("TroubleshootingSteps":"","JsonText":"","IsIgnored":0}},)"
      R"({"GroupId":7,"HealthScore":0,"DTM":0,"RL":0,"DutyRate":0,"AbnormalChannels":null,)"
      R"("RootCause":{"Classification":"Bearing","Confidence":0.25,"TroubleshootingSteps":"Grease it\n",)"
      R"("JsonText":"{\"data\":[[\"Total\",\"\",\"\",\"\",\"\",\"0.000\"]],\"formatting\":)"
      R"({\"last_row_color\":\"#ff5566\"},\"headers\":[\"Timestamp\",\"Channel Name\",\"Lower Bound\",)"
      R"(\"Value\",\"Upper Bound\",\"Penalty to Health Score\"],\"type\":[\"date\",\"string\",\"float\",)"
      R"(\"float\",\"float\",\"float\"]}","IsIgnored":1}}])";
  EXPECT_EQ(analytics_payload(two).value(), want);
  // Everything published is cleared: the next message carries empty records.
  EXPECT_EQ(analytics_payload(two).value(),
            std::string("[") + kFresh + "," + std::string(kFresh).replace(11, 1, "7") + "]");
}

TEST(AnalyticsOutput, PenaltyRowsShareTheScoreChange) {
  AnalyticsOutput rec(1, true);
  rec.Appendtemp(row("a", "1.0"));
  rec.Appendtemp(row("b", "3.000"));
  // The score went from 0.9 to 0.8, a change of -0.1, split by severity over a sum of 4: row a
  // gets 1/4, which is -0.025, and row b 3/4, which is -0.075.
  rec.TransferTable(0.8f, 0.9f);
  auto rc = rec.root_cause();
  ASSERT_EQ(rc.processed.size(), 2u);
  EXPECT_EQ(rc.processed[0][5], "-0.025");
  EXPECT_EQ(rc.processed[1][5], "-0.075");
  EXPECT_TRUE(rc.temp.empty());
  // A cycle whose score did not change drops its rows.
  rec.Appendtemp(row("c", "1.0"));
  rec.TransferTable(0.8f, 0.8f);
  EXPECT_EQ(rec.GetProccessedLength(), 2u);

  rec.SetRootCause({"Unknown", 1, "", 0});
  auto text = rec.ToJsonString().value();
  // The total is the sum of the shares, -0.025 and -0.075. Writing the text also empties the
  // processed rows, which the length check below confirms.
  EXPECT_NE(text.find(R"([\"Total\",\"\",\"\",\"\",\"\",\"-0.100\"])"), std::string::npos) << text;
  EXPECT_EQ(text.find("\\\"c\\\""), std::string::npos);
  EXPECT_EQ(rec.GetProccessedLength(), 0u);

  // A group without root cause never collects rows.
  AnalyticsOutput off(2, false);
  off.Appendtemp(row("a", "1.0"));
  off.TransferTable(0.5f, 0.9f);
  EXPECT_EQ(off.GetProccessedLength(), 0u);
}

TEST(AnalyticsOutput, ANonFiniteValueIsNeverWritten) {
  OutputList list;
  list.emplace_back(1, false);
  // JSON has no form for NaN, so the whole payload is refused. The refused attempt still clears
  // the record, and the next payload is the empty one.
  list[0].SetResults(std::nanf(""), 0, 0, 0);
  EXPECT_FALSE(analytics_payload(list).ok());
  EXPECT_EQ(analytics_payload(list).value(), std::string("[") + kFresh + "]");
}

TEST(AnalyticsOutput, AClassificationWrittenDuringPublicationAppearsOnce) {
  for (int round = 0; round < 200; ++round) {
    OutputList list;
    list.emplace_back(1, true);
    std::atomic<bool> go{false};
    std::jthread worker([&] {
      // The worker spins until the flag is set, so that its write lands as close as possible to
      // the first publication. The 200 rounds give different interleavings a chance.
      while (!go.load()) {
      }
      list[0].SetRootCause({"Leak", 0.5f, "steps", 1});
    });
    go = true;
    const std::string first = analytics_payload(list).value();
    // Joined before the second publication: a write that came too late for the first must then be
    // in the second.
    worker.join();
    const std::string second = analytics_payload(list).value();
    const auto count = [](const std::string& s) {
      std::size_t n = 0;
      for (auto p = s.find("\"Leak\""); p != std::string::npos; p = s.find("\"Leak\"", p + 1)) ++n;
      return n;
    };
    // A sum of 0 would mean that clearing lost the write, and 2 that it was published and then not
    // cleared.
    ASSERT_EQ(count(first) + count(second), 1u) << first << "\n" << second;
    const std::string& with = count(first) ? first : second;
    // The other fields must stand in the same message as the classification, so a half-written
    // root cause would show here.
    EXPECT_NE(with.find(R"("Confidence":0.5,"TroubleshootingSteps":"steps")"), std::string::npos);
    EXPECT_NE(with.find(R"("IsIgnored":1)"), std::string::npos);
  }
}

}  // namespace
