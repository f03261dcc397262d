// The analytics cycle and the duty rate on a real redis-server (pass-through
// crypto, time moved by hand): start values and resets from the keys, the
// delay, the published records, the Normara poller.
#include "AnalyticsCycle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SafeRedis_Core/SafeRedis.h"
#include "support/ManualClock.h"
#include "support/RedisMonitor.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra;
using namespace std::chrono_literals;

class CycleRedis : public ::testing::Test {
 protected:
  void SetUp() override { SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb", "k"); }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  void seed(const std::string& key, const std::string& value) { redis.command({"SET", key, value}); }
  std::string key(const std::string& k) { return redis.command({"GET", k}); }

  static std::string name(int i) {
    std::string n = "c";
    n += static_cast<char>('0' + i);
    return n;
  }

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

  std::unique_ptr<AnalyticsCycle> make(CycleSettings s, const std::string& r_address = "") {
    output.clear();
    for (const auto& g : s.groups) output.emplace_back(g.GroupID, false);
    SafeRedis::RedisClient r(r_address.empty() ? redis.address() : r_address);
    return std::make_unique<AnalyticsCycle>(std::move(s), r, SafeRedis::RedisClient(redis.address()), output, clock);
  }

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
  EXPECT_EQ(duty.dutyRate(), 100);
  EXPECT_EQ(key("DutyRate"), "100.000000");
  EXPECT_EQ(key("TrueStart"), std::to_string(now()));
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
  for (const Case& c : {Case{400, 60, "600"}, {300, 90, "900"}, {-50, 60, "600"}}) {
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
  DutyRate broken(SafeRedis::RedisClient("127.0.0.1:1"), clock);
  EXPECT_EQ(broken.dutyRate(), 0);
  redis.command({"SET", "TrueStart", std::to_string(now())});
  EXPECT_GT(duty.dutyRate(), last);
}

TEST_F(CycleRedis, DutyRateWritesTheCountAndTheRateTogetherAfterItsReads) {
  SafeRedis::RedisClient r(redis.address());
  DutyRate duty(r, clock);
  seed("TrueStart", std::to_string(now() - 1000));
  seed("MostRecent", std::to_string(now() - 400));
  seed("Inc", "600");
  TestSupport::RedisMonitor monitor(redis.port());
  EXPECT_DOUBLE_EQ(duty.dutyRate(), 60);
  using Argv = std::vector<std::string>;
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
  cycle->initialize();
  EXPECT_EQ(cycle->H()[0], 0.5);
  EXPECT_EQ(cycle->D()[0], 12.25);
  EXPECT_EQ(cycle->RL()[0], 0);  // unparsable: 0
  EXPECT_EQ(key("HS_Reset"), "0");
  EXPECT_EQ(key("RL_Reset"), "0");
  EXPECT_EQ(key("HS_Start_Time"), std::to_string(now()));
  EXPECT_EQ(key("RL_Start_Time"), std::to_string(now()));

  redis.command({"FLUSHALL"});
  auto fresh = make(settings());
  fresh->initialize();
  EXPECT_EQ(fresh->H()[0], 0);  // never-written keys read "nil": 0

  auto unreachable = make(settings(), "127.0.0.1:1");
  unreachable->initialize();
  EXPECT_EQ(unreachable->H()[0], 1);
  EXPECT_EQ(unreachable->D()[0], 90);
  EXPECT_EQ(unreachable->RL()[0], 365);
}

TEST_F(CycleRedis, DelayThenOneRecordPerMessage) {
  for (int delay : {0, 3}) {
    redis.command({"FLUSHALL"});
    seed("1_HS", "1");
    seed("1_Days", "90");
    seed("1_RL", "365");
    auto cycle = make(settings(delay));
    cycle->initialize();
    const double red[] = {1, 1, 1, 0, 0};
    // float32 texts of 0.951229, 0.869358, 0.801717, 0.802806, 0.804696
    const char* hs[] = {"0.95122945", "0.86935824", "0.8017167", "0.80280596", "0.80469614"};
    for (int i = 0; i < delay + 1; ++i) {
      ASSERT_TRUE(cycle->on_message(bands(1)).ok());
      EXPECT_EQ(cycle->last_payload(), "") << delay;
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(cycle->on_message(bands(static_cast<int>(red[i]))).ok());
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
  EXPECT_EQ(cycle->H()[0], 1);
  EXPECT_NEAR(cycle->D()[0], 90 - 1000 / 86400.0, 1e-9);
  EXPECT_EQ(key("HS_Reset"), "0");
  EXPECT_EQ(key("HS_Start_Time"), std::to_string(now()));

  for (const char* no_reset : {"1 ", "01"}) {
    seed("HS_Reset", no_reset);
    const double d = cycle->D()[0];
    ASSERT_TRUE(cycle->on_message(bands(0)).ok());
    EXPECT_LT(cycle->D()[0], d) << no_reset;
    EXPECT_EQ(key("HS_Reset"), no_reset);
  }

  seed("RL_Reset", "1");
  clock.advance(5s);
  ASSERT_TRUE(cycle->on_message(bands(0)).ok());
  EXPECT_DOUBLE_EQ(cycle->RL()[0], 365);  // (H + K) * RLnom with H 1, K 0
  EXPECT_EQ(key("RL_Reset"), "0");
  EXPECT_EQ(key("RL_Start_Time"), std::to_string(now()));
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
  TestSupport::ManualClock poll_clock;
  std::stop_source stop;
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
  std::filesystem::create_directories(dir.path() / "data/logs");
  seed("Normara_U", "oops");
  std::stop_source stop2;
  once.s = &stop2;
  updateNormara(SafeRedis::RedisClient(redis.address()), *cycle, poll_clock, once, dir.path().string() + "/",
                stop2.get_token());
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "data/logs")) {
    log = dir.read("data/logs/" + e.path().filename().string());
  }
  EXPECT_NE(log.find("[!] a Normara bound is not a number: oops 1 0 \nAttempting to Mget Normara Values again"),
            std::string::npos)
      << log;
}

}  // namespace
