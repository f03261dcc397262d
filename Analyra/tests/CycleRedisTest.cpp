// The analytics cycle and the duty rate on a real redis-server (pass-through
// crypto, time moved by hand): start values and resets from the keys, the
// delay, the published records, the Normara poller.
#include "AnalyticsCycle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "ExporterCsv.h"
#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Startup.h"
#include "support/ManualClock.h"
#include "support/Ports.h"
#include "support/ProgramRunner.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra;
using namespace std::chrono_literals;

// Each test gets its own server, hand-moved clock and record list. Locals of the test body, such
// as the cycles, are destroyed before these members, so what they refer to outlives them.
class CycleRedis : public ::testing::Test {
 protected:
  // Runs before the test body creates its clients. With the pass-through crypto the keys and
  // messages on the server are plain text, which lets the tests seed and compare them directly.
  void SetUp() override { SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "k"); }

  // Whole seconds since 1970 on the manual clock, the same form in which the code under test
  // stores its start times.
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  void seed(const std::string& key, const std::string& value) { redis.command({"SET", key, value}); }
  std::string key(const std::string& k) { return redis.command({"GET", k}); }

  // Valid for 0 to 9 only, as the number becomes a single digit character.
  static std::string name(int i) {
    std::string n = "c";
    n += static_cast<char>('0' + i);
    return n;
  }

  // One group of ten channels. With Memory 0.9 the channel load B settles at 10 / (1 - 0.9) = 100,
  // the value from which the load checks below start.
  CycleSettings settings(int delay = 0) {
    CycleSettings s;
    GroupParams g;
    g.GroupID = 1;
    g.Memory = 0.9;
    g.Hysteresis = 4;
    g.Hysteresis2 = 5;
    g.Noise = 0.005;
    g.Aging = 0.1;
    g.Intensity = 1;
    g.DTNM = 90;
    g.PdM = "0";
    g.RLnom = 365;
    g.channels = 10;
    s.groups = {g};
    for (int i = 0; i < 10; ++i) s.channels.push_back({name(i), 1});
    s.HealthScoreDelay = delay;
    s.AiFeedRate = 1000;
    s.SplitCounter = 5;
    return s;
  }

  // Rebuilds the shared record list with one record per group, in the order of the groups and with
  // root cause off. A separate address for the first client lets a test cut off the reading of the
  // start values while the second client still reaches the server.
  std::unique_ptr<AnalyticsCycle> make(CycleSettings s, const std::string& r_address = "") {
    output.clear();
    for (const auto& g : s.groups) output.emplace_back(g.GroupID, false);
    SafeRedis::RedisClient r(r_address.empty() ? redis.address() : r_address);
    return std::make_unique<AnalyticsCycle>(std::move(s), r, SafeRedis::RedisClient(redis.address()), output, clock);
  }

  // A band message for group 1 in which the first red_channels channels lie at 1.5, above their
  // upper bound of 1, and the others at 0.5, inside the band.
  static std::string bands(int red_channels) {
    nlohmann::json g = nlohmann::json::object();
    for (int i = 0; i < 10; ++i) g[name(i)] = {{"U", 1}, {"R", i < red_channels ? 1.5 : 0.5}, {"L", 0}};
    return nlohmann::json{{"1", g}}.dump();
  }

  TestSupport::RedisServer redis;
  TestSupport::ManualClock clock;
  OutputList output;
};

TEST_F(CycleRedis, DutyRateOverAControlledClock) {
  SafeRedis::RedisClient r(redis.address());
  DutyRate duty(r, clock);
  // With no keys stored, the first call takes the present as the start and reports full duty.
  EXPECT_EQ(duty.dutyRate(), 100);
  EXPECT_EQ(key("DutyRate"), "100.000000");
  EXPECT_EQ(key("TrueStart"), std::to_string(now()));
  // Ten steps of 10 s are all counted as running time, so the count reaches 100 s of 100 s elapsed
  // and the rate stays at 100.
  for (int i = 0; i < 10; ++i) {
    clock.advance(10s);
    EXPECT_DOUBLE_EQ(duty.dutyRate(), 100);
  }
  EXPECT_EQ(key("Inc"), "100");

  struct Case {
    int most_recent_ago;
    double rate;
    const char* inc;
  };
  // The start lies 1000 s back with 600 s counted. A gap of 300 s since the last call is still
  // running time: 900 / 1000 is 90 %. A gap of 400 s is an outage and adds nothing, which leaves
  // 60 %, and so does a last call that lies in the future.
  for (const Case& c : {Case{400, 60, "600"}, {300, 90, "900"}, {-50, 60, "600"}}) {
    // All three keys are seeded again for each case, because the call rewrites MostRecent and Inc.
    seed("TrueStart", std::to_string(now() - 1000));
    seed("MostRecent", std::to_string(now() - c.most_recent_ago));
    seed("Inc", "600");
    EXPECT_DOUBLE_EQ(duty.dutyRate(), c.rate) << c.most_recent_ago;
    EXPECT_EQ(key("Inc"), c.inc) << c.most_recent_ago;
    EXPECT_EQ(key("MostRecent"), std::to_string(now()));
  }
  seed("TrueStart", "abc");  // reads 0: the rate of a store started in 1970
  EXPECT_LT(duty.dutyRate(), 1e-3);

  // A read error keeps the last rate instead of ending the service.
  const double last = duty.dutyRate();
  // A new object has no earlier rate to keep, so its failed read gives 0.
  DutyRate broken(SafeRedis::RedisClient("127.0.0.1:1"), clock);
  EXPECT_EQ(broken.dutyRate(), 0);
  // The start is now the present second, so no time has elapsed. The call must still return a
  // rate, and one above the tiny value before it.
  redis.command({"SET", "TrueStart", std::to_string(now())});
  EXPECT_GT(duty.dutyRate(), last);
}

TEST_F(CycleRedis, DutyRateWritesTheCountAndTheRateTogetherAfterItsReads) {
  SafeRedis::RedisClient r(redis.address());
  DutyRate duty(r, clock);
  seed("TrueStart", std::to_string(now() - 1000));
  seed("MostRecent", std::to_string(now() - 400));
  seed("Inc", "600");
  // Attached after the seeding, so that the first command it reports is the first one of the call.
  TestSupport::RedisMonitor monitor(redis.port());
  EXPECT_DOUBLE_EQ(duty.dutyRate(), 60);
  using Argv = std::vector<std::string>;
  // MostRecent is replaced right after it was read, while Inc and DutyRate are written back to
  // back once the last read is done. The gap of 400 s is not counted, so Inc is written back as
  // 600.
  const std::vector<Argv> expected = {
      {"GET", "TrueStart"},         {"GET", "MostRecent"},          {"SET", "MostRecent", std::to_string(now())},
      {"GET", "Inc"},               {"SET", "Inc", "600"},          {"SET", "DutyRate", "60.000000"},
  };
  for (const auto& want : expected) {
    auto got = monitor.next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->argv, want);
  }
}

TEST_F(CycleRedis, StartValuesFromKeysAndTheirAbsence) {
  seed("1_HS", "0.5");
  seed("1_Days", "12.25");
  seed("1_RL", "x");
  auto cycle = make(settings());
  // Besides reading the start values, this creates the missing reset flags as 0 and the missing
  // start times as the present.
  cycle->initialize();
  EXPECT_EQ(cycle->H()[0], 0.5);
  EXPECT_EQ(cycle->D()[0], 12.25);
  EXPECT_EQ(cycle->RL()[0], 0);  // unparsable: 0
  EXPECT_EQ(key("HS_Reset"), "0");
  EXPECT_EQ(key("RL_Reset"), "0");
  EXPECT_EQ(key("HS_Start_Time"), std::to_string(now()));
  EXPECT_EQ(key("RL_Start_Time"), std::to_string(now()));

  // Removes the seeded values and also the flags and start times which the first cycle wrote, so
  // that the next one finds an empty store.
  redis.command({"FLUSHALL"});
  auto fresh = make(settings());
  fresh->initialize();
  // Never-written keys: the score rises from 0 under the damping, the days
  // and the remaining life start at their nominal values.
  EXPECT_EQ(fresh->H()[0], 0);
  EXPECT_EQ(fresh->D()[0], 90);
  EXPECT_EQ(fresh->RL()[0], 365);
  ASSERT_TRUE(fresh->on_message(bands(0)).ok());  // the delay
  ASSERT_TRUE(fresh->on_message(bands(0)).ok());
  auto first = nlohmann::json::parse(fresh->last_payload())[0];
  // The clock has not moved since the start, so the 1/86400 of a day taken off is one second per
  // message and not measured time.
  EXPECT_NEAR(first["DTM"].get<double>(), 90 - 1 / 86400.0, 1e-4) << fresh->last_payload();

  // A failed read is not a missing key: the score then starts at 1, where a key that was never
  // written gives 0. Days and remaining life start at their nominal values in both cases.
  auto unreachable = make(settings(), "127.0.0.1:1");
  unreachable->initialize();
  EXPECT_EQ(unreachable->H()[0], 1);
  EXPECT_EQ(unreachable->D()[0], 90);
  EXPECT_EQ(unreachable->RL()[0], 365);
}

TEST_F(CycleRedis, DelayThenOneRecordPerMessage) {
  for (int delay : {0, 3}) {
    // The second round must not find the flags and start times left by the first.
    redis.command({"FLUSHALL"});
    seed("1_HS", "1");
    seed("1_Days", "90");
    seed("1_RL", "365");
    auto cycle = make(settings(delay));
    cycle->initialize();
    // Out-of-band channels per message: three messages with one such channel pull the score down,
    // then two without any let it recover slowly.
    const double red[] = {1, 1, 1, 0, 0};
    // float32 texts of 0.951229, 0.869358, 0.801717, 0.802806, 0.804696
    const char* hs[] = {"0.95122945", "0.86935824", "0.8017167", "0.80280596", "0.80469614"};
    // One message more than the delay is swallowed: a delay of 0 still drops the first message, a
    // delay of 3 drops four.
    for (int i = 0; i < delay + 1; ++i) {
      ASSERT_TRUE(cycle->on_message(bands(1)).ok());
      EXPECT_EQ(cycle->last_payload(), "") << delay;
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(cycle->on_message(bands(static_cast<int>(red[i]))).ok());
      // The comma after the number makes the match cover all its digits, so a longer text that
      // merely begins the same does not pass.
      EXPECT_NE(cycle->last_payload().find(std::string("\"HealthScore\":") + hs[i] + ","), std::string::npos)
          << i << " " << cycle->last_payload();
    }
  }
}

TEST_F(CycleRedis, ResetsAndPeriodEnd) {
  seed("1_HS", "0.5");
  seed("1_Days", "10");
  seed("1_RL", "1");
  seed("HS_Start_Time", std::to_string(now() - 91 * 86400));  // older than DTNM: resets at once
  auto cycle = make(settings());
  cycle->initialize();
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());  // the delay
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  // The elapsed period puts the score back to 1 and the days to 90, and the same message then
  // takes its one second off the days.
  EXPECT_EQ(cycle->H()[0], 1);
  EXPECT_NEAR(cycle->D()[0], 90 - 1 / 86400.0, 1e-9);
  EXPECT_EQ(key("HS_Reset"), "0");
  EXPECT_EQ(key("HS_Start_Time"), std::to_string(now()));

  // Only the exact text 1 asks for a reset. These two would read as the number 1, yet the days go
  // on falling and the key is left as it was.
  for (const char* no_reset : {"1 ", "01"}) {
    seed("HS_Reset", no_reset);
    const double d = cycle->D()[0];
    ASSERT_TRUE(cycle->on_message(bands(0)).ok());
    EXPECT_LT(cycle->D()[0], d) << no_reset;
    EXPECT_EQ(key("HS_Reset"), no_reset);
  }

  seed("RL_Reset", "1");
  // Moves the clock away from the start time written at initialization, so that the check of
  // RL_Start_Time proves a new write.
  clock.advance(5s);
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  EXPECT_DOUBLE_EQ(cycle->RL()[0], 365);  // (H + K) * RLnom with H 1, K 0
  EXPECT_EQ(key("RL_Reset"), "0");
  EXPECT_EQ(key("RL_Start_Time"), std::to_string(now()));
  // The published value is single precision, hence a range here where the cycle's own value was
  // compared directly.
  auto rec = nlohmann::json::parse(cycle->last_payload())[0];
  EXPECT_GE(rec["RL"].get<double>(), 365);
  EXPECT_LT(rec["RL"].get<double>(), 365.001);
}

TEST_F(CycleRedis, NormaraBoundsCountIntoTheFirstGroup) {
  CycleSettings s = settings();
  s.security = true;
  auto cycle = make(s);
  cycle->initialize();
  seed("Normara_U", "2");
  seed("Normara_R", "1");
  seed("Normara_L", "0");
  // The poller has its own clock, which keeps the fixture's clock, and with it the cycle's time,
  // out of its reach.
  TestSupport::ManualClock poll_clock;
  std::stop_source stop;
  // Ends the poller at its first pause, so each call of updateNormara runs in this thread and
  // returns by itself.
  struct OneShot : Support::Sleeper {
    std::stop_source* s;
    bool sleep_for(std::chrono::nanoseconds, std::stop_token) override {
      s->request_stop();
      return false;
    }
  } once;
  once.s = &stop;
  updateNormara(SafeRedis::RedisClient(redis.address()), *cycle, poll_clock, once, "", stop.get_token());
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  // 10 configured + 12 Normara channels counted, none red: B = 22 + 100 * 0.9.
  EXPECT_NEAR(cycle->load()[0].B, 112, 1e-9);
  EXPECT_EQ(cycle->load()[0].A, 0);

  // An unparsable bound is logged to the dated log and the last triple kept.
  TestSupport::TempDir dir;
  // The folder for the log has to be there before the poller writes to it.
  std::filesystem::create_directories(dir.path() / "data/logs");
  seed("Normara_U", "oops");
  // The first stop source has already been triggered and cannot be reset, so the second run needs
  // a new one.
  std::stop_source stop2;
  once.s = &stop2;
  updateNormara(SafeRedis::RedisClient(redis.address()), *cycle, poll_clock, once, dir.path().string() + "/",
                stop2.get_token());
  std::string log;
  // The file name depends on the date, so the log is found by listing the folder.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data/logs")) {
    log = dir.read("data/logs/" + e.path().filename().string());
  }
  EXPECT_NE(log.find("[!] a Normara bound is not a number: oops 1 0 \nAttempting to Mget Normara Values again"),
            std::string::npos)
      << log;
}

TEST_F(CycleRedis, StartValueTextsTable) {
  // Each text is read by the one strict parser; what it refuses, or what is
  // no score (outside [0, 1]), no days (negative) or beyond single
  // precision, starts at 0 as an unparsable value does.
  struct Case {
    const char* text;
    double H, D, RL;
  };
  // The same text can pass for one value and fail for another: 1.5 is no score but a valid number
  // of days, and -2 is valid as remaining life alone. 1e307 fits a double but not a float, while
  // 3e38 fits both.
  for (const Case& c : {Case{"0.5", 0.5, 0.5, 0.5}, {"nan", 0, 0, 0}, {"inf", 0, 0, 0}, {"-inf", 0, 0, 0},
                        {"1e400", 0, 0, 0}, {" 1", 0, 0, 0}, {"0x10", 0, 0, 0}, {"1.5", 0, 1.5, 1.5},
                        {"-2", 0, 0, -2}, {"1e307", 0, 0, 0}, {"3e38", 0, 3e38, 3e38},
                        {"9223372036854775807", 0, 9223372036854775807.0, 9223372036854775807.0}}) {
    seed("1_HS", c.text);
    seed("1_Days", c.text);
    seed("1_RL", c.text);
    auto cycle = make(settings());
    cycle->initialize();
    EXPECT_EQ(cycle->H()[0], c.H) << c.text;
    EXPECT_EQ(cycle->D()[0], c.D) << c.text;
    EXPECT_EQ(cycle->RL()[0], c.RL) << c.text;
    // Whatever was stored, every message after the delay is published.
    ASSERT_TRUE(cycle->on_message(bands(0)).ok());
    ASSERT_TRUE(cycle->on_message(bands(0)).ok());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix of
    // the payload.
    EXPECT_EQ(cycle->last_payload().rfind(R"([{"GroupId":1,)", 0), 0u) << c.text << " " << cycle->last_payload();
  }
}

TEST_F(CycleRedis, DutyRateKeyTextsTable) {
  // Inc = 2^63 - 1 once overflowed a cast and published 9e18 %: a count
  // that is not a whole number from 0 to 2^31 - 1 reads 0. The count written
  // stops at 2^31 - 1: past it, the next read would start it again at 0.
  struct Case {
    const char* inc;
    double rate;
    const char* written;
  };
  // The start lies 1000 s back and the last call 10 s. A count of 600 becomes 610, or 61 %, and a
  // refused one becomes 0 + 10, or 1 %. At 2147483647 the rate still uses the full sum of
  // 2147483657, and only the stored count is cut.
  for (const Case& c : {Case{"600", 61, "610"}, {"9223372036854775807", 1, "10"}, {"-5", 1, "10"},
                        {"2147483648", 1, "10"}, {"2147483647", 2147483657.0 / 10, "2147483647"},
                        {"1e3", 1, "10"}, {"nan", 1, "10"}, {"+600", 61, "610"}}) {
    seed("TrueStart", std::to_string(now() - 1000));
    seed("MostRecent", std::to_string(now() - 10));
    seed("Inc", c.inc);
    DutyRate duty(SafeRedis::RedisClient(redis.address()), clock);
    EXPECT_NEAR(duty.dutyRate(), c.rate, 1e-6) << c.inc;
    EXPECT_EQ(key("Inc"), c.written) << c.inc;
    duty.dutyRate();  // no time passed: the count read back stands
    EXPECT_EQ(key("Inc"), c.written) << c.inc;
  }
  for (const char* start : {"abc", "nan", "-1", "99999999999"}) {  // read 0: a store started in 1970
    seed("TrueStart", start);
    seed("MostRecent", std::to_string(now() - 10));
    seed("Inc", "0");
    DutyRate duty(SafeRedis::RedisClient(redis.address()), clock);
    // With the start read as 0, the elapsed time is the whole clock value in seconds, against
    // which the 10 counted seconds nearly vanish.
    EXPECT_NEAR(duty.dutyRate(), 10.0 / static_cast<double>(now()) * 100, 1e-12) << start;
  }
}

TEST_F(CycleRedis, DutyRateNamesTheKeyItCannotRead) {
  for (const char* bad : {"TrueStart", "MostRecent", "Inc"}) {
    redis.command({"FLUSHALL"});
    // The other keys stay readable, so the one under test is the sole cause of the failure. It is
    // deleted first, as RPUSH refuses a key that already holds a string.
    seed("TrueStart", std::to_string(now()));
    seed("MostRecent", std::to_string(now()));
    redis.command({"DEL", bad});
    redis.command({"RPUSH", bad, "x"});  // GET fails: the wrong type, not a missing key
    DutyRate duty(SafeRedis::RedisClient(redis.address()), clock);
    ::testing::internal::CaptureStdout();
    const double rate = duty.dutyRate();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The object is new and has no earlier rate to fall back on, hence 0.
    EXPECT_EQ(rate, 0) << bad;
    EXPECT_NE(out.find(std::string("[ERROR]: Could not locate the redis key '") + bad + "' (DutyRate error)\n"),
              std::string::npos)
        << out;
  }
}

CycleSettings two_groups() {
  CycleSettings s;
  for (int id : {1, 2}) {
    GroupParams g;
    g.GroupID = id;
    g.Memory = 0.9;
    g.Hysteresis = 4;
    g.Hysteresis2 = 5;
    g.Noise = 0.005;
    g.Aging = 0.1;
    g.Intensity = 1;
    g.DTNM = 90;
    g.PdM = "0";
    g.RLnom = 365;
    g.channels = 2;
    s.groups.push_back(g);
  }
  s.channels = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}};
  s.AiFeedRate = 1000;
  s.SplitCounter = 5;
  return s;
}

TEST_F(CycleRedis, AGroupLeftOutOfAMessagePublishesNothingAndStandsStill) {
  auto cycle = make(two_groups());
  cycle->initialize();
  const std::string both = R"({"1":{"a":{"U":1,"R":2,"L":0},"b":{"U":1,"R":0.5,"L":0}},)"
                           R"("2":{"c":{"U":1,"R":0.5,"L":0},"d":{"U":1,"R":0.5,"L":0}}})";
  ASSERT_TRUE(cycle->on_message(both).ok());  // the delay
  ASSERT_TRUE(cycle->on_message(both).ok());
  ASSERT_EQ(nlohmann::json::parse(cycle->last_payload()).size(), 2u);

  // Group 2 is recorded before the clock moves, so that any change caused by the day's jump or by
  // the partial message would show.
  const double H2 = cycle->H()[1], D2 = cycle->D()[1], RL2 = cycle->RL()[1], B2 = cycle->load()[1].B;
  const double D1 = cycle->D()[0];
  clock.advance(86400s);
  // Channel b of group 1 is missing as well, so the group is judged on a alone.
  ASSERT_TRUE(cycle->on_message(R"({"1":{"a":{"U":1,"R":2,"L":0}}})").ok());
  auto records = nlohmann::json::parse(cycle->last_payload());
  ASSERT_EQ(records.size(), 1u) << cycle->last_payload();
  EXPECT_EQ(records[0]["GroupId"], 1);
  EXPECT_EQ(records[0]["AbnormalChannels"], nlohmann::json::array({"a"}));
  // Group 2: nothing moved, not even its remaining life a day later.
  EXPECT_EQ(cycle->H()[1], H2);
  EXPECT_EQ(cycle->D()[1], D2);
  EXPECT_EQ(cycle->RL()[1], RL2);
  EXPECT_EQ(cycle->load()[1].B, B2);
  EXPECT_LT(cycle->D()[0], D1);
  // Group 1 was judged on its one channel: B = 1 + B * Memory.
  EXPECT_NEAR(cycle->load()[0].B, 1 + 20 * 0.9 * 0.9 + 2 * 0.9, 1e-9);

  // No configured group at all (and a message that is not one): nothing is
  // published and nothing runs, not even the duty rate.
  const std::string last = cycle->last_payload();
  // A marker: the duty rate would replace it with the present time, so finding it unchanged later
  // proves that it did not run.
  seed("MostRecent", "1");
  // In order: an unknown group, a group whose one band exceeds single precision and is refused, an
  // empty object, and a text that is not JSON. Each still returns ok, so bad input does not count
  // as a failure of the cycle.
  for (const char* nothing : {R"({"7":{"a":{"U":1,"R":2,"L":0}}})", R"({"1":{"a":{"U":1e39,"R":0,"L":0}}})",
                              "{}", "not json"}) {
    ASSERT_TRUE(cycle->on_message(nothing).ok());
    EXPECT_EQ(cycle->last_payload(), last) << nothing;
  }
  EXPECT_EQ(key("MostRecent"), "1");
  EXPECT_EQ(cycle->H()[1], H2);
}

// Bands the engine's messages show misplaced (a channel's return, a new
// engine run's warm-up) count neither as out of band nor as channels, as a
// channel left out does: a healthy group's score does not fall on them,
// and a group left with none publishes nothing. Past the hold they count.
TEST_F(CycleRedis, HeldBandsCountNeitherAsOutOfBandNorAsChannels) {
  CycleSettings s = two_groups();
  // A channel that comes back is held for two messages, and a new engine run holds every channel
  // for three.
  s.holds.warm_up = 3;
  s.holds.return_hold = 2;
  auto cycle = make(s);
  cycle->initialize();
  const std::string healthy = R"({"1":{"a":{"U":1,"R":0.5,"L":0},"b":{"U":1,"R":0.5,"L":0}},)"
                              R"("2":{"c":{"U":1,"R":0.5,"L":0},"d":{"U":1,"R":0.5,"L":0}}})";
  const std::string a_stale = R"({"1":{"b":{"U":1,"R":0.5,"L":0}},)"
                              R"("2":{"c":{"U":1,"R":0.5,"L":0},"d":{"U":1,"R":0.5,"L":0}}})";
  const std::string a_out = R"({"1":{"a":{"U":1,"R":5,"L":0},"b":{"U":1,"R":0.5,"L":0}},)"
                            R"("2":{"c":{"U":1,"R":0.5,"L":0},"d":{"U":1,"R":0.5,"L":0}}})";
  // The first message is the delay, the second is counted, and the third lacks a, which makes the
  // next appearance of a a return.
  for (const auto* m : {&healthy, &healthy, &a_stale}) ASSERT_TRUE(cycle->on_message(*m).ok());
  const double H1 = cycle->H()[0];
  // a is back: its two held bands are no red count and no channel.
  for (int i = 0; i < 2; ++i) {
    const double B1 = cycle->load()[0].B, A1 = cycle->load()[0].A;
    ASSERT_TRUE(cycle->on_message(a_out).ok());
    auto records = nlohmann::json::parse(cycle->last_payload());
    ASSERT_EQ(records.size(), 2u) << cycle->last_payload();
    EXPECT_TRUE(records[0]["AbnormalChannels"].empty()) << records[0].dump();
    // Only b is counted, so the load grows by 1 and not by 2. A held band that entered as a
    // healthy channel would dilute the score just as wrongly as one that entered as red.
    EXPECT_NEAR(cycle->load()[0].B, 1 + B1 * 0.9, 1e-9) << i;
    EXPECT_LE(cycle->load()[0].A, A1) << i;
    EXPECT_GE(cycle->H()[0], H1) << i;
  }
  const double A1 = cycle->load()[0].A;
  // The third message after the return is past the hold of two, so a is judged again, named, and
  // adds to the load A.
  ASSERT_TRUE(cycle->on_message(a_out).ok());
  auto judged = nlohmann::json::parse(cycle->last_payload());
  EXPECT_EQ(judged[0]["AbnormalChannels"], nlohmann::json::array({"a"}));
  EXPECT_GT(cycle->load()[0].A, A1 + 0.5);

  // A new engine run: its zero-width first message and the two after it
  // are warm-up for every channel; nothing is published for them.
  const std::string last = cycle->last_payload();
  const double H2 = cycle->H()[1], B2 = cycle->load()[1].B;
  // Upper bound, value and lower bound coincide in every channel, which is the sign of a new
  // engine run.
  const std::string flat = R"({"1":{"a":{"U":0.5,"R":0.5,"L":0.5},"b":{"U":0.5,"R":0.5,"L":0.5}},)"
                           R"("2":{"c":{"U":0.5,"R":0.5,"L":0.5},"d":{"U":0.5,"R":0.5,"L":0.5}}})";
  // The value 0.7 lies above the upper bound of 0.6, so every channel would be named as abnormal
  // if these messages were judged too early.
  const std::string narrow = R"({"1":{"a":{"U":0.6,"R":0.7,"L":0.5},"b":{"U":0.6,"R":0.7,"L":0.5}},)"
                             R"("2":{"c":{"U":0.6,"R":0.7,"L":0.5},"d":{"U":0.6,"R":0.7,"L":0.5}}})";
  for (const auto* m : {&flat, &narrow, &narrow}) {
    ASSERT_TRUE(cycle->on_message(*m).ok());
    EXPECT_EQ(cycle->last_payload(), last);
  }
  EXPECT_EQ(cycle->H()[1], H2);
  EXPECT_EQ(cycle->load()[1].B, B2);
  // The fourth message of the run is the first past the warm-up of three, and the same narrow
  // bands now count.
  ASSERT_TRUE(cycle->on_message(narrow).ok());
  EXPECT_EQ(nlohmann::json::parse(cycle->last_payload())[1]["AbnormalChannels"],
            nlohmann::json::array({"c", "d"}));
}

TEST_F(CycleRedis, UnknownGroupKeysAreNeitherKeptNorNamedWithoutBound) {
  TestSupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data/logs");
  {
    // The logger writes relative to the working directory, so it is moved into the temporary
    // folder for this block and restored before the log is read.
    TestSupport::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(Logger::Intialization("analytics_unknown", 10, 10));
    auto cycle = make(settings());
    cycle->initialize();
    for (int m = 0; m < 20; ++m) {
      nlohmann::json msg = nlohmann::json::parse(bands(0));
      // Every key is new across the messages: 20 times 50 gives 1000 unknown groups, against which
      // the limit on named ones is tested.
      for (int i = 0; i < 50; ++i) msg["g" + std::to_string(m * 50 + i)] = nlohmann::json::object();
      msg["g0"] = nlohmann::json::object();  // named already
      ASSERT_TRUE(cycle->on_message(msg.dump()).ok());
    }
    // Closed before the file is read, so that no line is still waiting to be written.
    Logger::Close();
  }
  const std::string log = dir.read("data/logs/quorvex_analytics_unknown");
  EXPECT_EQ(TestSupport::occurrences(log, "is not a configured health group; it is not counted"),
            kMaxNamedUnknownGroups)
      << log;
  EXPECT_EQ(TestSupport::occurrences(log, "no further one is named"), 1u) << log;
}

TEST_F(CycleRedis, SecurityTablesOfTheTessaryModeAreReadBackByTheRecompute) {
  TestSupport::TempDir dir;
  std::filesystem::create_directories(dir.path() / "data/Exporter/output");
  Config config;
  append_security_channels(config);
  CycleSettings s;
  for (int id : {1, 2}) {
    // Starts from the one-group settings and changes the number and the channel count: 14 security
    // channels for group 1 and 6 monitoring channels for group 2.
    GroupParams g = settings().groups[0];
    g.GroupID = id;
    g.channels = id == 1 ? 14 : 6;
    s.groups.push_back(g);
  }
  for (const auto& c : config.Channels) s.channels.push_back({c.ChanName, c.Group});
  s.router = read_router(config.Channels, true, redis.address());
  s.security = true;
  s.tessary = true;
  s.AiFeedRate = 1000;
  s.root = dir.path().string() + "/";
  auto cycle = make(s);
  cycle->initialize();
  // The value 1 lies between 0 and 2, so the Normara channels are counted in group 1 without being
  // out of band.
  cycle->set_normara({2, 1, 0});
  // security_0 is out of band in every message, so the score of group 1 really moves and the
  // comparison below is not one of constants. Group 2 is in band and can be left out.
  auto message = [&](bool with_group_2) {
    nlohmann::json g1 = nlohmann::json::object(), g2 = nlohmann::json::object();
    for (int i = 0; i < 14; ++i) g1["security_" + std::to_string(i)] = {{"U", 10}, {"R", i == 0 ? 20 : 5}, {"L", 0}};
    for (int i = 14; i < 20; ++i) g2["monitoring_" + std::to_string(i)] = {{"U", 10}, {"R", 5}, {"L", 0}};
    nlohmann::json msg{{"1", g1}};
    if (with_group_2) msg["2"] = g2;
    return msg.dump();
  };
  // The first message is the delay. The three that follow are processed, and the middle one of
  // them lacks group 2.
  for (bool g2 : {true, true, false, true}) ASSERT_TRUE(cycle->on_message(message(g2)).ok());

  auto groups = s.groups;
  ASSERT_TRUE(createHealthScoreCSV(groups, "", s.root).ok());
  // The recompute gives back the scores the service wrote into its tables.
  auto rows = Support::parse_csv(dir.read("data/Exporter/output/HealthScore.csv")).value();
  auto t1 = Support::parse_csv(dir.read("data/Exporter/output/output_csv_group_1.csv")).value();
  auto t2 = Support::parse_csv(dir.read("data/Exporter/output/output_csv_group_2.csv")).value();
  ASSERT_EQ(rows.size(), 3u);
  // Five cells for each of the 14 configured and 12 Normara channels: 26 * 5 = 130.
  ASSERT_EQ(t1.front().size(), 130u);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The service's tables begin with a header row and the recomputed file does not, hence r + 1.
    // Column 3 holds the score in the service's tables.
    EXPECT_EQ(rows[r][0], t1[r + 1][3]) << r;
    EXPECT_EQ(rows[r][1], t2[r + 1][3]) << r;
  }
  EXPECT_EQ(t2[2][0], "");  // group 2 left out of the second processed message
  // A group that was left out keeps its score, and the recompute must read the blank row in the
  // same way.
  EXPECT_EQ(rows[1][1], rows[0][1]);
}

TEST_F(CycleRedis, AFailedReceiveRunsNoCycleAndPausesASecond) {
  auto cycle = make(settings());
  cycle->initialize();
  TestSupport::ManualClock pauses;
  // Passes each pause on to the recording clock and asks for the stop at the third one, which
  // bounds the otherwise endless retries without waiting in real time.
  struct StopAfter : Support::Sleeper {
    Support::Sleeper* inner;
    std::stop_source* stop;
    int left;
    bool sleep_for(std::chrono::nanoseconds d, std::stop_token t) override {
      inner->sleep_for(d, t);
      if (--left == 0) stop->request_stop();
      return !stop->stop_requested();
    }
  };
  std::stop_source stop;
  StopAfter sleeper;
  sleeper.inner = &pauses;
  sleeper.stop = &stop;
  sleeper.left = 3;
  // A port on which nothing listens, so every receive fails on its connection.
  const std::string down = "127.0.0.1:" + std::to_string(TestSupport::free_port());
  auto sub = SafeRedis::Subscribe(SafeRedis::RedisClient(down), kBandChannel, SafeRedis::Custom_decrypt);
  ASSERT_TRUE(run_band_intake(sub, *cycle, sleeper, stop.get_token()).ok());
  EXPECT_EQ(pauses.sleeps(), (std::vector<std::chrono::nanoseconds>(3, 1s)));
  EXPECT_EQ(cycle->last_payload(), "");
  // The failures were not taken as messages: the next one is still the
  // delay.
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  EXPECT_EQ(cycle->last_payload(), "");
}

TEST_F(CycleRedis, TheIntakeSubscribesAgainAfterTheServerCameBack) {
  auto cycle = make(settings());
  cycle->initialize();
  // Subscribed while the server is still up, so that the kill breaks an existing subscription.
  auto sub = SafeRedis::Subscribe(SafeRedis::RedisClient(redis.address()), kBandChannel, SafeRedis::Custom_decrypt);
  SafeRedis::RedisClient client(redis.address());
  redis.kill();
  // Holds the intake in its first pause until the gate opens, so the server is certain to be
  // restarted between two attempts. Once open, the gate stays open and later pauses return at
  // once.
  struct Gate : Support::Sleeper {
    std::mutex m;
    std::condition_variable cv;
    int sleeps = 0;
    bool open = false;
    bool sleep_for(std::chrono::nanoseconds, std::stop_token t) override {
      std::unique_lock lock(m);
      ++sleeps;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return !t.stop_requested();
    }
  } gate;
  std::stop_source stop;
  std::thread intake([&] { (void)run_band_intake(sub, *cycle, gate, stop.get_token()); });
  {
    std::unique_lock lock(gate.m);
    // Waits until the intake has noticed the loss. Restarting the server earlier could let it come
    // back without any failed receive.
    ASSERT_TRUE(gate.cv.wait_for(lock, 30s, [&] { return gate.sleeps >= 1; }));
  }
  redis.start();
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  // Redis does not keep published messages for late subscribers, so publishing has to wait until
  // the intake is listening again. For the same reason the test subscribes to the results first.
  ASSERT_TRUE(redis.wait_for_subscribers(kBandChannel));
  auto analytics = client.subscribe(kAnalyticsChannel);
  ASSERT_TRUE(analytics.ok());
  std::optional<std::string> got;
  // At least two messages are needed. Up to 40 tries with 500 ms each allow about 20 s for the
  // first record to arrive.
  for (int i = 0; i < 40 && !got; ++i) {  // the first message is the delay
    (void)client.publish(kBandChannel, bands(1));
    auto msg = analytics.value().receive_for(500ms);
    if (msg) got = msg.value();
  }
  stop.request_stop();
  // The thread uses the subscription, the cycle and the gate by reference, so it has to end before
  // they go out of scope. It is joined before the assertions, which may leave the test early.
  intake.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->rfind(R"([{"GroupId":1,)", 0), 0u) << *got;
}

}  // namespace
