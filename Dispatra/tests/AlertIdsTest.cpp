// Alert-id series on a manual clock: lifetime, expiry marks, series
// restarts, independent keys and the local date in the id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "AlertIds.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

using namespace std::chrono;

// 2026-12-14 09:05:07 UTC.
const system_clock::time_point kStart =
    system_clock::time_point(duration_cast<system_clock::duration>(
        (sys_days{2026y / 12 / 14} + 9h + 5min + 7s).time_since_epoch()));

class AlertIds : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  TestSupport::ManualClock clock{kStart};
  Type registry{clock};
};

TEST_F(AlertIds, AnIdLastsADayOrUntilMarkedAndSeriesRestartAfterTheMasterExpiry) {
  struct Step {
    hours advance;
    bool mark_before;
    const char* key;
    const char* id;
    bool fresh;
  } steps[] = {
      {0h, false, "1_HS", "December142026_0_1_HS_Healthscore", true},
      {23h, false, "1_HS", "December142026_0_1_HS_Healthscore", false},
      {1h, false, "1_HS", "December152026_1_1_HS_Healthscore", true},   // 24 h after the first
      // Marked: a new id at once; the last one was issued at the master
      // expiry, so a new series begins.
      {0h, true, "1_HS", "December152026_0_1_HS_Healthscore", true},
      {26h, false, "1_HS", "December162026_1_1_HS_Healthscore", true},
  };
  for (const Step& s : steps) {
    clock.advance(s.advance);
    if (s.mark_before) registry.MarkExpired(s.key);
    auto [id, fresh] = registry.GetLatestType(s.key, "Healthscore");
    EXPECT_EQ(id, s.id);
    EXPECT_EQ(fresh, s.fresh) << s.id;
  }
}

TEST_F(AlertIds, IdsAtZeroTwentyFiveAndFiftyHoursCountZeroOneZero) {
  int counters[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clock.advance(25h);
    (void)registry.GetLatestType("2", "FaultAlert");
    counters[i] = registry.entry("2").Counter;
  }
  EXPECT_EQ(counters[0], 0);
  EXPECT_EQ(counters[1], 1);
  EXPECT_EQ(counters[2], 0);
}

TEST_F(AlertIds, KeysAreIndependentAndMarkingAnUnknownKeyLeavesAFreshStart) {
  EXPECT_EQ(registry.GetLatestType("1", "FaultAlert").first, "December142026_0_1_FaultAlert");
  registry.MarkExpired("1_HS");
  EXPECT_TRUE(registry.entry("1_HS").Expired);
  EXPECT_EQ(registry.GetLatestType("1_HS", "Healthscore"),
            std::make_pair(std::string("December142026_0_1_HS_Healthscore"), true));
  EXPECT_EQ(registry.GetLatestType("1", "FaultAlert"),
            std::make_pair(std::string("December142026_0_1_FaultAlert"), false));
}

TEST_F(AlertIds, TheIdCarriesTheLocalDate) {
  // 21:05 UTC on the 14th is already the 15th in Kiritimati (UTC+14).
  ::setenv("TZ", "Pacific/Kiritimati", 1);
  ::tzset();
  clock.advance(12h);
  EXPECT_EQ(registry.GetLatestType("3", "FaultAlert").first, "December152026_0_3_FaultAlert");
  clock.advance(hours(24 * 17));
  registry.MarkExpired("3");
  EXPECT_EQ(registry.GetLatestType("3", "FaultAlert").first, "January12027_1_3_FaultAlert");
}

}  // namespace
}  // namespace Dispatra
