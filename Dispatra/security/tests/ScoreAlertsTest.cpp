// The health-group alert loop over an injected health store, a manual clock
// and the real dated alert log: the threshold, the per-group latches and
// the log line with its exponent form.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "ScoreAlerts.h"
#include "support/RedisServer.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

const std::string kMac = "aa:bb:cc:00:00:07";

// Runs HealthGroupAlerts without any real waiting: the loop sleeps on the same manual clock it
// reads, so a pause simply moves the time on. Note that step() and abnormal() take the position in
// the group list, not the group's number, so step(0) on a rig of {2} scores group 2.
struct LoopRig {
  explicit LoopRig(std::vector<std::int64_t> groups)
      : log(dir.path().string() + "/", clock, &console),
        alerts(AlertContext{kMac, kMac, [] { return false; }, &clock, nullptr}) {
    ScoreAlertContext c;
    c.groups = std::move(groups);
    c.health = &health;
    c.alerts = &alerts;
    // The alert text reaches the test only through this callback, which also checks the channel of
    // every message on the way.
    c.publishData = [this](const std::string& msg, const std::string& channel) {
      EXPECT_EQ(channel, kAlertChannel);
      published.push_back(msg);
    };
    c.log = &log;
    c.clock = &clock;
    c.sleeper = &clock;
    c.console = &console;
    loop = std::make_unique<HealthGroupAlerts>(std::move(c));
  }
  // Merges a single group's score as a fraction of 1 and leaves the scores of the other groups
  // standing, which the latch test relies on when it changes one group while the other is still
  // abnormal.
  void set(std::int64_t group, double health_value) { health.merge({{group, health_value}}); }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir.path() / AlertLog::dated_file(kAlertLogName, clock.now()));
    // Every log line must have at least 20 characters, since substr throws when the start lies
    // beyond the end of the string.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));  // after the time stamp
    return out;
  }
  // Counts the occurrences of a text over everything written since the rig was built, so a later
  // check in the same test sees the earlier lines too.
  std::size_t console_count(const std::string& needle) const {
    const std::string text = console.str();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // The order of the members matters: C++ initialises them as declared, and the log is built from
  // the directory, the clock and the console, so these three have to stand before it. The loop
  // comes last and is therefore destroyed first, before the objects it points to.
  TestSupport::TempDir dir{"scorealerts"};
  TestSupport::ManualClock clock;
  std::ostringstream console;
  AlertLog log;
  SecurityAlerts alerts;
  HealthStore health;
  std::vector<std::string> published;
  std::unique_ptr<HealthGroupAlerts> loop;
};

// Trailing zeros and a bare decimal point are dropped, so 50 gives "5E+01" and not "5.0E+01",
// while 85.01 keeps all its digits. The sign of the exponent is written even when it is positive.
TEST(ScoreAlertsTest, ExponentFormHasTheFewestDigitsACapitalEAndATwoDigitExponent) {
  EXPECT_EQ(exponent_text(85), "8.5E+01");
  EXPECT_EQ(exponent_text(50), "5E+01");
  EXPECT_EQ(exponent_text(85.01), "8.501E+01");
  EXPECT_EQ(exponent_text(0.5), "5E-01");
  EXPECT_EQ(exponent_text(100), "1E+02");
}

TEST(ScoreAlertsTest, AScoreAtTheThresholdAlertsAndOneJustAboveDoesNot) {
  struct Case {
    std::optional<double> health;
    bool alerts;
  };
  // Scores are scaled by 100 before they are compared: 0.85 becomes 85, which still alerts, and
  // 0.8501 becomes 85.01, which does not. The last two cases keep a missing score apart from a
  // score of zero: the first counts as normal, the second as abnormal.
  const std::vector<Case> cases = {{0.85, true}, {0.8501, false}, {std::nullopt, false}, {0.0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health ? std::to_string(*c.health) : "no score");
    LoopRig rig({2});
    if (c.health) rig.set(2, *c.health);
    const auto before = rig.clock.steady_now();
    ASSERT_TRUE(rig.loop->step(0));
    EXPECT_EQ(rig.published.size(), c.alerts ? 1u : 0u);
    EXPECT_EQ(rig.loop->abnormal(0), c.alerts);
    // The step fills up its second whether or not it alerted, so both outcomes take the same
    // manual time.
    EXPECT_EQ(rig.clock.steady_now() - before, 1s);  // the rest of one second
  }

  LoopRig rig({2});
  rig.set(2, 0.85);
  rig.loop->step(0);
  ASSERT_EQ(rig.published.size(), 1u);
  // The same score appears in two forms: with two decimals in the published text, and in exponent
  // form in the log line below.
  EXPECT_NE(rig.published[0].find("\"text_value\":\"Group 2 is behaving abnormally! Security score: 85.00\""),
            std::string::npos)
      << rig.published[0];
  EXPECT_EQ(rig.log_lines(),
            std::vector<std::string>{"[!] Group 2 Alert Detected! MQTT msg sent! HealthScore: 8.5E+01"});
}

// Each step takes one second, so group 1 is scored from 0, 2, 4 s and so on, and group 2 from 1,
// 3, 5 s. The times noted are read after the step and thus include its pause: group 1 alerts in
// the step from 0 to 1 s, hence "1@1".
TEST(ScoreAlertsTest, EachGroupHasItsOwnLatchWhileTheOthersGoOnBeingScored) {
  LoopRig rig({1, 2});
  rig.set(1, 0.5);
  const auto start = rig.clock.steady_now();
  std::vector<std::string> alerts_at;  // "<group>@<seconds>"
  auto run_until = [&](std::chrono::seconds until) {
    // The time is checked only between full rounds of two steps, so the limits used here, all
    // even, are met exactly and each run starts again with group 1.
    while (rig.clock.steady_now() - start < until) {
      for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t before = rig.published.size();
        rig.loop->step(i);
        if (rig.published.size() > before) {
          alerts_at.push_back(std::to_string(i + 1) + "@" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                 rig.clock.steady_now() - start)
                                                 .count()));
        }
      }
    }
  };
  run_until(12s);
  // Group 1 takes the step from 12 to 13 s, so the new score of group 2 is first seen in the step
  // from 13 to 14 s, giving "2@14".
  rig.set(2, 0.6);  // group 2 falls while group 1 is still abnormal
  run_until(36s);
  EXPECT_EQ(alerts_at, (std::vector<std::string>{"1@1", "2@14"}));
  EXPECT_EQ(rig.console_count("[!] Group 1 is still abnormal!"), 3u);
  EXPECT_EQ(rig.console_count("[!] Group 2 is still abnormal!"), 2u);

  // The recovery is seen in the step from 36 to 37 s and releases only the latch of group 1. The
  // fall set at 38 s can then alert again at 39 s, while group 2 stays latched without a second
  // message.
  rig.set(1, 0.9);  // group 1 recovers, then falls again: a second alert
  run_until(38s);
  EXPECT_EQ(rig.console_count("[*] Group 1 is above the threshold again."), 1u);
  EXPECT_FALSE(rig.loop->abnormal(0));
  EXPECT_TRUE(rig.loop->abnormal(1));
  rig.set(1, 0.4);
  run_until(40s);
  EXPECT_EQ(alerts_at, (std::vector<std::string>{"1@1", "2@14", "1@39"}));
  EXPECT_EQ(rig.log_lines(), (std::vector<std::string>{
                                 "[!] Group 1 Alert Detected! MQTT msg sent! HealthScore: 5E+01",
                                 "[!] Group 2 Alert Detected! MQTT msg sent! HealthScore: 6E+01",
                                 "[!] Group 1 Alert Detected! MQTT msg sent! HealthScore: 4E+01",
                             }));
}

TEST(ScoreAlertsTest, TheCounterResetsAfterSixtyNormalPassesWithATruthfulLineAndNothingSent) {
  LoopRig rig({1});
  // No score is ever set, so all 61 passes are normal ones. The two lines counted below differ
  // right after "normal", in a full stop or a comma, so neither search can pick up the other's
  // line. The final count of 1 instead of 61 shows that the reset took place within the run.
  for (int i = 0; i < 61; ++i) rig.loop->step(0);
  EXPECT_EQ(rig.console_count("[*] Group 1 normal. No msg sent."), 60u);
  EXPECT_EQ(rig.console_count("[*] Group 1 normal, no message sent."), 1u);
  EXPECT_EQ(rig.loop->count()[0], 1);
  EXPECT_TRUE(rig.published.empty());
}

TEST(ScoreAlertsTest, TheLoopEndsWhenStopIsRequested) {
  LoopRig rig({1, 2});
  std::stop_source source;
  source.request_stop();
  // The stop is already requested, yet the first group is still scored once. Its pause then ends
  // the routine before group 2 gets a turn, which is why one sleep is recorded and not two.
  rig.loop->alertRoutineAlg2(source.get_token());  // returns at the first pause
  EXPECT_EQ(rig.clock.sleeps().size(), 1u);
}

RouteRow row(const std::string& channel, const std::string& group) {
  return {channel, "127.0.0.1", "127.0.0.1:5005", "127.0.0.1", "127.0.0.1:" + group + "00", group};
}

// Feeds GroupAverageAlerts from keys on a real server, while time comes from the manual clock. The
// callback given to the output client collects its stop messages in a list, so a test can tell a
// tolerated bad key from a failure that would end the process.
struct AverageRig {
  AverageRig()
      : client(server.address()),
        output(client, [this](const std::string& e) { stops.push_back(e); }, &clock, &clock),
        log(dir.path().string() + "/", clock, &console),
        alerts(AlertContext{kMac, kMac, [] { return false; }, &clock, nullptr}) {
    SafeRedis::set_process_values("None", kMac, "score-test-key");  // enciphered
  }
  // Writes through the wrapper, so the score lands under the enciphered key name that
  // healthScoreSecurity looks up. A plain SET of "1_HS" would not be found on this bus.
  void hs(const std::string& group, const std::string& value) {
    SafeRedis::Set(client, group + "_HS", value, 0, SafeRedis::Custom_encrypt);
  }
  // Each call returns a loop with a latch of its own, but all loops of a rig add to the same
  // published list, so message counts carry over from one loop to the next.
  std::unique_ptr<GroupAverageAlerts> loop(std::vector<RouteRow> table) {
    GroupAverageContext c;
    c.output = &output;
    c.router_table = std::move(table);
    c.alerts = &alerts;
    c.publishData = [this](const std::string& msg, const std::string&) { published.push_back(msg); };
    c.log = &log;
    c.clock = &clock;
    c.sleeper = &clock;
    c.console = &console;
    return std::make_unique<GroupAverageAlerts>(std::move(c));
  }

  TestSupport::RedisServer server;
  SafeRedis::RedisClient client;
  std::vector<std::string> stops;
  OutputClient output;
  TestSupport::TempDir dir{"groupaverage"};
  TestSupport::ManualClock clock;
  std::ostringstream console;
  AlertLog log;
  SecurityAlerts alerts;
  std::vector<std::string> published;
};

TEST(GroupAverageTest, SecurityGroupsAreTheDistinctGroupsOfTheSecurityRowsInOrder) {
  // The part of the name before the underscore has to be exactly "security", so "securityx_c" is
  // left out while a bare "security" counts. The second row of group 3 adds nothing, and the order
  // is that of first appearance, not sorted. Both result lists run in parallel, one location per
  // group.
  const auto g = getGroupNamesSecurity({row("security_a", "3"), row("monitoring_14", "2"), row("security", "1"),
                                        row("security_b", "3"), row("securityx_c", "4")});
  EXPECT_EQ(g.groups, (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(g.redis_loc, (std::vector<std::string>{"127.0.0.1:300", "127.0.0.1:100"}));
}

TEST(GroupAverageTest, TheScoreIsTheCappedMeanOfTheEncipheredKeys) {
  AverageRig r;
  const std::vector<RouteRow> table = {row("security_a", "1"), row("monitoring_14", "2"), row("security_b", "3")};
  struct Case {
    const char* what;
    std::string one, three;  // "" : key absent
    double expected;
  };
  // A missing key counts as 1, so the first case gives (0.7 + 1) / 2 = 0.85. A text that cannot be
  // read as a number counts as 0, giving (0 + 0.5) / 2 = 0.25. Group 2 has no security row and
  // takes no part in the mean.
  const std::vector<Case> cases = {
      {"0.7 and a missing key", "0.7", "", 0.85},
      {"capped", "1.5", "1.2", 1.0},
      {"a text that is no number", "lots", "0.5", 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the flush, a score left by the case before would take the place of a key meant to be
    // absent.
    ASSERT_TRUE(r.client.command({"FLUSHALL"}));
    if (!c.one.empty()) r.hs("1", c.one);
    if (!c.three.empty()) r.hs("3", c.three);
    auto v = healthScoreSecurity(r.output, table, &r.console);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_DOUBLE_EQ(v.value(), c.expected);
  }
  // With no security row there is nothing to average: the call still succeeds, but its value is
  // NaN. Callers have to expect this, and the loop must not take it for a low score, as checked at
  // the end of this test.
  auto none = healthScoreSecurity(r.output, {row("monitoring_14", "2")});
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::isnan(none.value()));

  // 0.7 and a missing key: a score of 85, which alerts once.
  ASSERT_TRUE(r.client.command({"FLUSHALL"}));
  r.hs("1", "0.7");
  auto loop = r.loop(table);
  for (int i = 0; i < 3; ++i) loop->step(std::chrono::milliseconds(1000));
  EXPECT_EQ(r.published.size(), 1u);
  EXPECT_TRUE(loop->abnormal());
  EXPECT_NE(r.dir.read(AlertLog::dated_file(kAlertLogName, r.clock.now()))
                .find("[!] Alert Detected! MQTT msg sent! HealthScore: 8.5E+01\n"),
            std::string::npos);
  r.hs("1", "0.9");  // (0.9 + 1) / 2: above the threshold again
  loop->step(std::chrono::milliseconds(1000));
  EXPECT_FALSE(loop->abnormal());

  // No security row: never an alert.
  auto quiet = r.loop({row("monitoring_14", "2")});
  quiet->step(std::chrono::milliseconds(1000));
  EXPECT_TRUE(r.stops.empty());
  // The one message is still that of the first loop; the quiet one added none.
  EXPECT_EQ(r.published.size(), 1u);
}

TEST(GroupAverageTest, AKeyOfAnotherTypeOrBeyondItsBoundCountsAsHealthyAndEndsNothing) {
  AverageRig r;
  const std::vector<RouteRow> table = {row("security_a", "1"), row("security_b", "3")};
  r.hs("1", "0.5");
  // A list under the score's name makes the server refuse a string read of it. The push bypasses
  // the wrapper, so the key name has to be enciphered by hand to match the one the reader asks
  // for. With group 3 counted as 1, the mean is (0.5 + 1) / 2 = 0.75.
  ASSERT_TRUE(r.client.command({"RPUSH", SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "3_HS"), "0.1"}));
  auto v = healthScoreSecurity(r.output, table, &r.console);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_DOUBLE_EQ(v.value(), 0.75);
  // The padded text would still read as 0.5 and give 0.75 again, so the 1.0 expected below proves
  // that it was turned down for its length.
  r.hs("1", "0.5" + std::string(kMaxScoreBytes, '0'));
  v = healthScoreSecurity(r.output, table, &r.console);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_DOUBLE_EQ(v.value(), 1.0);
  auto loop = r.loop(table);
  for (int i = 0; i < 3; ++i) loop->step(std::chrono::milliseconds(1000));
  EXPECT_TRUE(r.stops.empty());
  EXPECT_TRUE(r.published.empty());
  // A server that stays away is the end, after the client's retries.
  r.server.stop();
  loop->step(std::chrono::milliseconds(1000));
  EXPECT_EQ(r.stops.size(), 1u);
}

TEST(HealthWaitTest, TheWaitingLineComesEveryTenSecondsAndTheUpdateEndsTheWaitAtOnce) {
  HealthStore health;
  TestSupport::ManualClock clock;
  std::ostringstream console;
  // A sleeper on the manual clock: the store's update comes 26 s after the
  // start, during a pause, and must end that pause through its token.
  struct Sleeper final : Support::Sleeper {
    TestSupport::ManualClock* clock;
    HealthStore* health;
    std::chrono::steady_clock::time_point start;
    std::vector<std::chrono::nanoseconds> pauses;
    bool woken = false;
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
      pauses.push_back(d);
      const auto update_at = std::chrono::seconds(26);
      const auto now = clock->steady_now() - start;
      // The pauses from 0 and 10 s end before 26 s and run in full. The one from 20 s would last
      // until 30 s, so it is cut short after 6 s.
      if (now + d < update_at) return clock->sleep_for(d, stop);
      (void)clock->sleep_for(update_at - now, {});
      // The update is marked on the same thread, and the token is read straight after it, so woken
      // is true only if mark_update itself requests the stop of the running pause.
      health->mark_update();
      woken = stop.stop_requested();
      return false;
    }
  } sleeper;
  sleeper.clock = &clock;
  sleeper.health = &health;
  const auto start = clock.steady_now();
  sleeper.start = start;
  EXPECT_TRUE(wait_for_first_health(health, clock, sleeper, &console));
  EXPECT_TRUE(sleeper.woken);
  EXPECT_EQ(clock.steady_now() - start, std::chrono::seconds(26));
  // One pause per line, not a poll: lines at 0, 10 and 20 s.
  EXPECT_EQ(sleeper.pauses.size(), 3u);
  std::string want;
  for (int i = 0; i < 3; ++i) want += "[!] Waiting for Heath Score routine update.\n";
  EXPECT_EQ(console.str(), want);
  // Already there: no line, no pause.
  std::ostringstream none;
  EXPECT_TRUE(wait_for_first_health(health, clock, sleeper, &none));
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(sleeper.pauses.size(), 3u);
  // A stop ends the wait, before it and during a pause.
  HealthStore never;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(wait_for_first_health(never, clock, clock, &none, stop.get_token()));
  std::stop_source later;
  // Requests the outer stop from inside the pause and then looks at the token it was handed, so
  // the pause is reported as cut short only if that stop reaches the token.
  struct Stopper final : Support::Sleeper {
    std::stop_source* source;
    bool sleep_for(std::chrono::nanoseconds, std::stop_token token = {}) override {
      source->request_stop();
      return !token.stop_requested();
    }
  } stopper;
  stopper.source = &later;
  EXPECT_FALSE(wait_for_first_health(never, clock, stopper, &none, later.get_token()));
}

}  // namespace
}  // namespace Dispatra
