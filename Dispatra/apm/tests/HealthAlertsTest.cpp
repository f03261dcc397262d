// Health-score, delta, back-to-normal and root-cause decisions over score
// sequences, on a manual clock for the id roll-over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "HealthAlerts.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

// One score to feed and the decision it must bring. The strings are bare pointers, so what they
// point to must live until run returns, as the locals holding hs() and delta() results do.
struct Step {
  double score;  // x 100
  const char* severity;  // expected; nullptr: no alert
  const char* text;      // the decision's text, or a part of the error
  const char* classification = "";
  double confidence = 0;
  int group = 1;
};

class HealthAlerts : public ::testing::Test {
 protected:
  // Pins local time to UTC, so that the date in the expected ids does not hang on the machine's
  // zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Takes the score times 100: 64 goes into the window as 64 and into the group as 0.64. The
  // window gets it before the decision is asked for, so the newest score already counts there.
  // Notes are emptied first, so a test sees only those of the last call.
  Support::Result<AlertDecision> feed(double score, const char* cls = "", double confidence = 0,
                                      int group = 1) {
    GroupData g;
    g.GroupId = group;
    g.HealthScore = score / 100;
    g.RootCause.Classification = cls;
    g.RootCause.Confidence = confidence;
    window.EnHealthScoreQueue(group, score);
    notes = {};
    return alerts.generateQVXAlert(g, notes);
  }
  // A failed ASSERT leaves run but not the test that called it: the remaining steps are skipped,
  // while the test's later lines still execute.
  void run(const std::vector<Step>& steps) {
    int n = 0;
    for (const Step& s : steps) {
      auto d = feed(s.score, s.classification, s.confidence, s.group);
      SCOPED_TRACE(::testing::Message() << "step " << n++ << " score " << s.score);
      if (s.severity == nullptr) {
        ASSERT_FALSE(d) << d.value().text;
        EXPECT_NE(d.error().text.find(s.text), std::string::npos) << d.error().text;
      } else {
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(d.value().severity, s.severity);
        EXPECT_EQ(d.value().text, s.text);
      }
    }
  }
  // Members are built in the order declared: ids needs clock, and alerts needs window and ids, so
  // keep each below what it is made from.
  TestSupport::ManualClock clock;
  Type ids{clock};
  HealthScoreQueue window{10};
  HealthAlerting alerts{window, ids};
  Notes notes;
};

const char* kHs = "HealthScore has significantly declined. Severity changed to ";
const char* kDelta = "Significant change in HealthScore detected. Severity changed to ";
const char* kNormalText = "Device is currently operating in normal state";

std::string hs(const char* w) { return std::string(kHs) + w; }
std::string delta(const char* w) { return std::string(kDelta) + w; }

// Each bound belongs to the band it opens: a score of 60 is high but 59.99 critical, a drop of 10
// is low but 9.99 info. The scales run opposite ways, since a low score is bad and a small drop is
// not.
TEST(HealthSeverity, BandBoundaries) {
  struct Case {
    double v;
    const char* hs;
    const char* delta;
  } cases[] = {{0, "critical", "info"},     {9.99, "critical", "info"}, {10, "critical", "low"},
               {20, "critical", "medium"},  {30, "critical", "high"},   {39.99, "critical", "high"},
               {40, "critical", "critical"}, {59.99, "critical", "critical"},
               {60, "high", "critical"},    {70, "medium", "critical"}, {78, "low", "critical"},
               {84.99, "low", "critical"},  {85, "info", "critical"}};
  for (const Case& c : cases) {
    EXPECT_EQ(hs_severity(c.v), c.hs) << c.v;
    EXPECT_EQ(delta_severity(c.v), c.delta) << c.v;
  }
}

TEST_F(HealthAlerts, ScoreSequencesGiveTheirDecisions) {
  const std::string high = hs("high");
  // 64 lies 26 below the peak of 90: the drop alone rates medium, the score high, so the worse of
  // the two words the alert. The second 64 repeats that severity and is held back.
  run({{90, nullptr, "[DHS]"}, {88, nullptr, "[DHS]"}, {64, "high", high.c_str()},
       {64, nullptr, "[HS]"}});
}

TEST_F(HealthAlerts, ATieBetweenScoreAndDropGoesToTheDeltaAlert) {
  const std::string critical = delta("critical");
  // 45 is critical as a score and, with 90 - 45 = 45, critical as a drop too.
  run({{90, nullptr, "[DHS]"}, {45, "critical", critical.c_str()}});
  EXPECT_TRUE(notes.has(Notes::Level::Info, "deltahsseverity:  45 90 45"));
}

TEST_F(HealthAlerts, RecoveryGivesOneBackToNormalPerGroupThenSilence) {
  const std::string high = delta("high");
  run({{95, nullptr, "[DHS]"},
       {60, "high", high.c_str()},
       {90, nullptr, "[DHS]", "", 0, 2},  // group 2 healthy: no back-to-normal of its own
       {92, "info", kNormalText},
       {92, nullptr, "[DHS]"}});
  // The back-to-normal decision carries no id nor class and a zero value.
  window.EnHealthScoreQueue(3, 95);
  (void)feed(55, "", 0, 3);
  // The 55 before it raised the alert that group 3 recovers from; without one, a healthy score
  // brings no decision, as group 2 shows above.
  auto back = feed(93, "", 0, 3);
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().id, "N/A");
  EXPECT_EQ(back.value().root_cause, "N/A");
  EXPECT_EQ(back.value().value, 0);
}

TEST_F(HealthAlerts, RootCauseClassesAlertOncePerClass) {
  run({{90, nullptr, "[DHS]"},
       {90, "critical", "The Device is experiencing Bearing Error Confidence (87.34%)", "Bearing",
        0.8734},
       {90, nullptr, "[DHS]", "Bearing", 0.8734},
       {90, "info", "Root Cause: Normal Behavior", "Normal", 0.9}});
  // The value expected below is the confidence, 0.5 x 100 = 50, not the score of 64.
  auto other = feed(64, "Misalignment", 0.5);
  ASSERT_TRUE(other);
  EXPECT_EQ(other.value().root_cause, "Misalignment");
  EXPECT_EQ(other.value().id, "November142023_0_1_HS_Healthscore");
  EXPECT_NEAR(other.value().value, 50, 1e-9);

  // An ignored class takes the health path: the drop to 64 is a score alert.
  GroupData ignored;
  // Filled by hand because feed does not set IsIgnored. HealthScore is left unset, so the 64 is
  // given through the window alone.
  ignored.GroupId = 1;
  ignored.RootCause.Classification = "Looseness";
  ignored.RootCause.IsIgnored = 1;
  window.EnHealthScoreQueue(1, 64);
  auto health = alerts.generateQVXAlert(ignored, notes);
  ASSERT_TRUE(health);
  EXPECT_EQ(health.value().text, hs("high"));
  EXPECT_EQ(health.value().root_cause, "Looseness");
}

TEST_F(HealthAlerts, ANewIdReRaisesTheSameSeverityAndForgetsClasses) {
  const std::string high = hs("high");
  run({{90, nullptr, "[DHS]"}, {64, "high", high.c_str()}, {64, nullptr, "[HS]"},
       {64, "critical", "The Device is experiencing Bearing Error Confidence (50.00%)", "Bearing",
        0.5}});
  // Moves the date in the id from 14 to 15 November. Severity high and class Bearing were both
  // raised under the old id, so without this step the two feeds below would be repeats.
  clock.advance(24h);
  auto again = feed(64);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().severity, "high");
  EXPECT_EQ(again.value().id, "November152023_1_1_HS_Healthscore");
  auto bearing = feed(64, "Bearing", 0.5);
  ASSERT_TRUE(bearing);
  EXPECT_EQ(bearing.value().severity, "critical");
}

TEST_F(HealthAlerts, TheWindowHoldsAtMostSplitCounterPlusOneScores) {
  for (int i = 0; i < 30; ++i) window.EnHealthScoreQueue(1, i);
  EXPECT_EQ(window.size(1), 11u);
  EXPECT_EQ(window.GetMax(1).first, 29);
  EXPECT_EQ(window.PeekLast(1).first, 29);
  // A group without scores gives 0.0 marked false.
  EXPECT_EQ(window.GetMax(5), std::make_pair(0.0, false));
}

}  // namespace
}  // namespace Dispatra
