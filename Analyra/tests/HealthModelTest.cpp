// The health model: load recursion, raw and damped score, days to the next
// maintenance and remaining life, against hand-computed values.
#include "HealthModel.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Analyra;

GroupParams params(double memory = 0.9, int channels = 10) {
  GroupParams p;
  p.GroupID = 1;
  p.Memory = memory;
  p.Hysteresis = 4;
  p.Hysteresis2 = 5;
  p.Noise = 0.005;
  p.Aging = 0.1;
  p.DTNM = 90;
  p.channels = channels;
  return p;
}

TEST(HealthModel, LoadRecursionGoldens) {
  const GroupParams p = params();
  LoadState s = initial_load(p);
  EXPECT_DOUBLE_EQ(s.B, 100);
  const double expected[] = {1, 1.9, 2.71};
  for (double a : expected) {
    update_load(s, 1, 10, p);
    EXPECT_NEAR(s.A, a, 1e-12);
    EXPECT_NEAR(s.B, 100, 1e-12);  // stands still while all 10 are counted
  }
  // A falling load is slowed by Hysteresis2: candidate 9, A = 10 - 1/5.
  s.A = 10;
  update_load(s, 0, 10, p);
  EXPECT_NEAR(s.A, 9.8, 1e-12);
  // A group missing from every message: B decays to 0, rD stays finite.
  LoadState gone = initial_load(p);
  for (int i = 0; i < 20000; ++i) update_load(gone, 0, 0, p);
  EXPECT_LT(gone.B, 1e-300);
  EXPECT_EQ(gone.rD, 0);
  LoadState zero = initial_load(p);
  zero.B = 0;
  update_load(zero, 0, 0, p);
  EXPECT_EQ(zero.rD, 0);
}

TEST(HealthModel, ScoreDampingDaysAndLife) {
  EXPECT_NEAR(raw_score(0.25, 0.75, 0.25), 7.389056, 1e-6);
  EXPECT_EQ(raw_score(0.5, 0.75, 0.25), 1);
  EXPECT_EQ(raw_score(0.75, 0.75, 0.25), 1);
  EXPECT_NEAR(raw_score(1, 0.75, 0.25), 0.367879, 1e-6);
  EXPECT_DOUBLE_EQ(damp_score(0.5, 1, 4), 0.625);
  EXPECT_DOUBLE_EQ(damp_score(0.5, 0.2, 4), 0.2);
  EXPECT_DOUBLE_EQ(damp_score(0.9, 7.389, 1), 1);  // capped

  std::vector<double> D{0};
  for (auto [elapsed_days, want] : {std::pair{10.0, 35.0}, {50.0, 40.0}, {95.0, 0.0}}) {
    calcDaysTilNextMaintenance({0.5}, elapsed_days * 86400, 86400, {90}, {"1"}, D, 1000, {0});
    EXPECT_DOUBLE_EQ(D[0], want) << elapsed_days;
  }

  const double now = 1'700'000'000;
  EXPECT_DOUBLE_EQ(calc_RL({1}, {365}, {0}, now - 100 * 86400, now)[0], 265);
  EXPECT_LT(calc_RL({0}, {365}, {0}, now - 400 * 86400, now)[0], 0);  // no floor
  const double pub = published_value(100, 90, 0.999999);
  EXPECT_GE(pub, 90);
  EXPECT_LT(pub, 90.001);
  EXPECT_EQ(published_value(80, 90, 0.5), 80);
}

// Under every option but "1" each message lowers the days by its factor
// times one feed period, AiFeedRate being in milliseconds: a healthy group
// fed at 1 Hz reaches 0 after DTNM days, not after DTNM / 1000 of them.
TEST(HealthModel, DaysToMaintenanceCountOneFeedPeriodPerMessage) {
  struct Case {
    const char* pdm;
    double H, rD, rate_ms;
    double lowered;  // days per message
  } cases[] = {
      {"2", 1, 0, 1000, 1 / 86400.0},
      {"2", 0.5, 0, 1000, 1.5 / 86400.0},
      {"2", 1, 0.9, 250, 0.25 / 86400.0},
      {"0", 1, 0, 1000, 1 / 86400.0},
      {"10", 1, 0.5, 1000, 1.5 / 86400.0},
      {"3", 0.2, 0.25, 60000, 1.25 * 60 / 86400.0},
      {"-1", 1, 1, 1000, 2 / 86400.0},
      {"", 1, 0, 86'400'000, 1},
  };
  for (const auto& c : cases) {
    std::vector<double> D{10};
    calcDaysTilNextMaintenance({c.H}, 0, 86400, {90}, {c.pdm}, D, c.rate_ms, {c.rD});
    EXPECT_NEAR(10 - D[0], c.lowered, 1e-12) << "PdM \"" << c.pdm << "\" rate " << c.rate_ms;
  }

  // A day of messages at 1 Hz on a healthy group lowers DTNM by one day.
  std::vector<double> D{90};
  const std::vector<double> healthy{1}, dtnm{90}, load{0};
  const std::vector<std::string> pdm{"2"};
  for (int i = 0; i < 86400; ++i) calcDaysTilNextMaintenance(healthy, 0, 86400, dtnm, pdm, D, 1000, load);
  EXPECT_NEAR(D[0], 89, 1e-6);
  // Still floored at 0.
  D = {1e-9};
  calcDaysTilNextMaintenance({0}, 0, 86400, {90}, {"2"}, D, 1000, {0});
  EXPECT_EQ(D[0], 0);

  // "1" keeps its form: the days follow from the score and the period, the
  // feed period plays no part.
  for (double rate : {1.0, 1000.0, 60000.0}) {
    D = {0};
    calcDaysTilNextMaintenance({0.5}, 10 * 86400, 86400, {90}, {"1"}, D, rate, {0});
    EXPECT_DOUBLE_EQ(D[0], 35) << rate;
  }
}

TEST(HealthModel, HealthScoreSeriesGolden) {
  const GroupParams p = params();
  LoadState s = initial_load(p);
  double H = 1;
  const double red[] = {1, 1, 1, 0, 0};
  const double want[] = {0.951229, 0.869358, 0.801717, 0.802806, 0.804696};
  for (int i = 0; i < 5; ++i) {
    update_load(s, red[i], 10, p);
    H = damp_score(H, raw_score(s.rD, p.Noise, p.Aging), p.Hysteresis);
    EXPECT_NEAR(H, want[i], 5e-7) << i;
  }
}

TEST(HealthModel, ParametersOutsideTheModelAreRefused) {
  struct Case {
    const char* what;
    void (*change)(GroupParams&);
  };
  for (const Case& c : {Case{"Hysteresis", [](GroupParams& p) { p.Hysteresis = 0; }},
                        {"Hysteresis2", [](GroupParams& p) { p.Hysteresis2 = 0; }},
                        {"Aging", [](GroupParams& p) { p.Aging = 0; }},
                        {"Memory", [](GroupParams& p) { p.Memory = 1; }},
                        {"no channel", [](GroupParams& p) { p.channels = 0; }}}) {
    GroupParams p = params();
    ASSERT_TRUE(validate_group(p).ok());
    c.change(p);
    auto st = validate_group(p);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().text.find(c.what), std::string::npos) << st.error().text;
  }
}

}  // namespace
