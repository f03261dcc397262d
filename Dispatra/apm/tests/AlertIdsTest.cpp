// Alert-id series on a manual clock: lifetime, expiry marks, series
// restarts, independent keys and the local date in the id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "AlertIds.h"
#include "support/TempDir.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

using namespace std::chrono;

// 2026-12-14 09:05:07 UTC.
const system_clock::time_point kStart =
    system_clock::time_point(duration_cast<system_clock::duration>(
        (sys_days{2026y / 12 / 14} + 9h + 5min + 7s).time_since_epoch()));

// The ids carry the local date, so the time zone is part of the fixture. It is set before each
// test because it belongs to the whole process and one test below changes it.
class AlertIds : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Declared before the registry, which is built from it; members are initialised in the order of
  // declaration.
  TestSupport::ManualClock clock{kStart};
  Type registry{clock};
};

// The advances add up, so the steps run at 0, 23, 24, 24 and 50 hours on one registry. At 23 hours
// it is already 15 December, yet the id still carries the 14th: the date is fixed when an id is
// issued. The last step counts 1, not 0, because the id before it opened its series.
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
    // Marking comes after the advance and before the draw, so the same draw already sees the mark.
    if (s.mark_before) registry.MarkExpired(s.key);
    auto [id, fresh] = registry.GetLatestType(s.key, "Healthscore");
    EXPECT_EQ(id, s.id);
    EXPECT_EQ(fresh, s.fresh) << s.id;
  }
}

// The second id falls at 25 hours, past the day the first series lasts, so the third draw at 50
// hours opens a new series at 0 instead of counting on to 2.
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
  // Marking creates the entry, already expired, yet the first draw still gets number 0. Key "1"
  // must not notice, although its text is the beginning of "1_HS".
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
  // Seventeen days after 15 December is 1 January 2027, written without separators as
  // "January12027". The number is 1 despite the long gap: what counts is when the last id was
  // issued, and that one opened its series.
  clock.advance(hours(24 * 17));
  registry.MarkExpired("3");
  EXPECT_EQ(registry.GetLatestType("3", "FaultAlert").first, "January12027_1_3_FaultAlert");
}

// A restart keeps the day's series: the ids an earlier run issued are not
// issued again, on that day; the next day starts as ever.
TEST_F(AlertIds, ARestartGoesOnAboveTheDaysLastNumberFromTheKeptFile) {
  TestSupport::TempDir dir("qvx-alert-ids");
  const std::string path = (dir.path() / "alert_ids.json").string();
  // Handed to each registry to store its series state. ASSERT_TRUE returns only from this lambda,
  // so a failed save is reported but the test runs on.
  auto keep = [&](const SeriesState& s) { ASSERT_TRUE(save_alert_series(path, s)); };
  std::vector<std::string> issued;
  {
    auto loaded = load_alert_series(path, clock.now());
    EXPECT_EQ(loaded.refused, "");
    Type first(clock, loaded.state, keep);
    for (int i = 0; i < 3; ++i) {
      // The mark forces a new id each time while the clock stands still, giving 0, 1 and 2.
      first.MarkExpired("1");
      issued.push_back(first.GetLatestType("1", "FaultAlert").first);
    }
    issued.push_back(first.GetLatestType("1_HS", "Healthscore").first);
  }
  EXPECT_EQ(issued, (std::vector<std::string>{"December142026_0_1_FaultAlert", "December142026_1_1_FaultAlert",
                                              "December142026_2_1_FaultAlert",
                                              "December142026_0_1_HS_Healthscore"}));
  {
    // Read after the first registry is gone, as a restart would find it. The text is compared
    // exactly: per key only the last number and its day are kept.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"series":{"1":{"counter":2,"day":"December142026"},)"
                    R"("1_HS":{"counter":0,"day":"December142026"}}})");
  }
  clock.advance(5h);
  auto loaded = load_alert_series(path, clock.now());
  ASSERT_EQ(loaded.refused, "");
  Type second(clock, loaded.state, keep);
  // Only five hours have passed, but the id is new: a restart carries over the number, not the
  // running id. Key "1" goes from 2 to 3, "1_HS" from 0 to 1, and "2", which has no stored number,
  // starts at 0.
  EXPECT_EQ(second.GetLatestType("1", "FaultAlert"),
            std::make_pair(std::string("December142026_3_1_FaultAlert"), true));
  EXPECT_EQ(second.GetLatestType("1_HS", "Healthscore").first, "December142026_1_1_HS_Healthscore");
  EXPECT_EQ(second.GetLatestType("2", "FaultAlert").first, "December142026_0_2_FaultAlert");
  second.MarkExpired("1");
  EXPECT_EQ(second.GetLatestType("1", "FaultAlert").first, "December142026_4_1_FaultAlert");

  clock.advance(24h);
  // The stored day is now yesterday, so the stored 4 no longer matters and the count starts at 0.
  Type next_day(clock, load_alert_series(path, clock.now()).state, keep);
  EXPECT_EQ(next_day.GetLatestType("1", "FaultAlert").first, "December152026_0_1_FaultAlert");
}

// A stored file that is not exactly what the program writes is refused
// whole; the day's numbers then start above anything issued before.
TEST_F(AlertIds, ADamagedOrHostileFileIsRefusedAndTheDayStartsAboveEveryEarlierNumber) {
  TestSupport::TempDir dir("qvx-alert-ids");
  const std::string path = (dir.path() / "alert_ids.json").string();
  // Correctly paired brackets, so it is the nesting depth of 100000 that the loader has to refuse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "alert_ids.json: "},
      {"{not json", "alert_ids.json: "},
      {deep, "alert_ids.json: "},
      {"[]", "not an object of"},
      {R"({"series":{},"extra":1})", "not an object of"},
      {R"({"series":{"1":{"counter":-1,"day":"December142026"}}})", "series[1].counter is not within 0 to"},
      {R"({"series":{"1":{"counter":1e3,"day":"December142026"}}})", "series[1].counter is not a whole number"},
      {R"({"series":{"1":{"counter":18446744073709551615,"day":"December142026"}}})", "is not within 0 to"},
      {R"({"series":{"1":{"counter":"2","day":"December142026"}}})", "is not a whole number"},
      {R"({"series":{"1":{"counter":2,"day":"Smarch142026"}}})", "series[1].day is not an id date"},
      {R"({"series":{"1":{"counter":2,"day":"December0142026"}}})", "series[1].day is not an id date"},
      {R"({"series":{"1":{"counter":2}}})", "series[1] is not {\"counter\", \"day\"}"},
      {R"({"series":{"../x":{"counter":2,"day":"December142026"}}})", "a series key is not an alert-type key"},
      {R"({"series":[]})", "series is not an object"},
      {R"({"floor":{"counter":2},"series":{}})", "floor is not"},
      {std::string(kMaxAlertSeriesBytes + 10, ' '), "larger than 1048576 bytes"},
  };
  // The floor grows with the clock: a refusal one hour later would give one higher by 3600 times
  // kMaxNewIdsPerSecond.
  const std::int64_t floor = kMaxNewIdsPerSecond * 1797239107;  // 2026-12-14 09:05:07 UTC
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text; }
    auto loaded = load_alert_series(path, clock.now());
    EXPECT_NE(loaded.refused.find(c.why), std::string::npos) << loaded.refused;
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(loaded.state.floor.has_value());
    EXPECT_EQ(*loaded.state.floor, (SeriesMark{"December142026", floor}));
    EXPECT_TRUE(loaded.state.last.empty());
  }
  const auto link = dir.path() / "planted.json";
  std::filesystem::create_symlink(path, link);
  EXPECT_NE(load_alert_series(link.string(), clock.now()).refused, "");

  // The refused day goes on above the floor, also after a restart that
  // reads the state kept since; the next day starts at 0.
  auto keep = [&](const SeriesState& s) { ASSERT_TRUE(save_alert_series(path, s)); };
  // The floor itself counts as used, so the first id is floor + 1.
  Type recovered(clock, recovery_state(clock.now()), keep);
  EXPECT_EQ(recovered.GetLatestType("1", "FaultAlert").first,
            "December142026_" + std::to_string(floor + 1) + "_1_FaultAlert");
  clock.advance(1h);
  // The hour that passed does not raise the floor, which comes back from the file with its day.
  // Key "1" goes on to floor + 2, while "7_HS", not drawn before, starts at floor + 1 and not at
  // 0.
  Type again(clock, load_alert_series(path, clock.now()).state, keep);
  EXPECT_EQ(again.GetLatestType("1", "FaultAlert").first,
            "December142026_" + std::to_string(floor + 2) + "_1_FaultAlert");
  EXPECT_EQ(again.GetLatestType("7_HS", "Healthscore").first,
            "December142026_" + std::to_string(floor + 1) + "_7_HS_Healthscore");
  clock.advance(24h);
  Type later(clock, load_alert_series(path, clock.now()).state, keep);
  EXPECT_EQ(later.GetLatestType("7_HS", "Healthscore").first, "December152026_0_7_HS_Healthscore");
  // A missing file is an ordinary first start and not a refusal.
  EXPECT_EQ(load_alert_series((dir.path() / "missing.json").string(), clock.now()).refused, "");
}

}  // namespace
}  // namespace Dispatra
