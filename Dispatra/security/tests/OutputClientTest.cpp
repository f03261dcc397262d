// The output client's retries on a real server: a lost server is tried
// again every second, on a fresh connection, until it is back or the
// client's time-out has passed; a refusal gets one more try on a fresh
// connection and no back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "OutputClient.h"
#include "support/FakeRedis.h"
#include "support/ManualClock.h"
#include "support/Process.h"
#include "support/RawServer.h"
#include "support/RedisServer.h"

namespace Dispatra {
namespace {

using namespace std::chrono_literals;

// A manual clock whose sleeps can also change the world (bring a server
// back, say) after a given number of them.
class WorldClock final : public Support::Clock, public Support::Sleeper {
 public:
  time_point now() const override { return clock_.now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return clock_.steady_now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    sleeps.push_back(d);
    (void)clock_.sleep_for(d, stop);
    if (on_sleep) on_sleep(sleeps.size());
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;

 private:
  TestSupport::ManualClock clock_;
};

struct ClientRig {
  ClientRig() : output(SafeRedis::RedisClient(server.address(), output_options("")), [this](const std::string& e) {
                  stops.push_back(e);
                }, &clock, &clock) {}
  TestSupport::RedisServer server;
  WorldClock clock;
  std::vector<std::string> stops;
  OutputClient output;
};

TEST(OutputClientTest, ALostServerIsTriedEverySecondUntilItIsBack) {
  ClientRig r;
  ASSERT_TRUE(r.output.publish("before", "c"));
  r.server.kill();
  r.clock.on_sleep = [&](std::size_t n) {
    if (n == 3) r.server.start();
  };
  const Support::Status st = r.output.retried([&] { return r.output.client().set("after", "1"); });
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(r.server.command({"GET", "after"}), "1");
  EXPECT_EQ(r.clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
  r.output.publishData("and on", "c");
  EXPECT_TRUE(r.stops.empty());
}

TEST(OutputClientTest, AServerThatStaysAwayEndsThePublishAfterTheClientsTimeOut) {
  ClientRig r;
  ASSERT_TRUE(r.output.publish("before", "c"));
  r.server.kill();
  r.output.publishData("lost", "c");
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_NE(r.stops[0].find(r.server.address()), std::string::npos) << r.stops[0];
  std::chrono::nanoseconds waited{0};
  for (const auto& d : r.clock.sleeps) {
    EXPECT_EQ(d, kRetryStep);
    waited += d;
  }
  // The tries all told end within the bound: the last one begins with a
  // step of it left.
  EXPECT_EQ(waited + kRetryStep, kRetryBound);
}

// A server paused in the middle of the run (SIGSTOP: it takes the
// connection and never answers) is a lost server after the first try's
// time-out, and the tries after it, each cut to what is left, end within
// the overall bound, that first try included. Short time-outs and bound
// here; the pauses between tries are not slept.
TEST(OutputClientTest, AFrozenServerIsLostAndGivenUpWithinTheBoundOfTheRetries) {
  TestSupport::RedisServer server;
  SafeRedis::RedisOptions options = output_options("");
  options.dial_timeout = options.read_timeout = options.write_timeout = 1s;
  TestSupport::ManualClock pauses;
  std::vector<std::string> stops;
  const RetryRule rule{.step = 100ms, .bound = 1500ms};
  const OutputClient output(SafeRedis::RedisClient(server.address(), options),
                            [&](const std::string& e) { stops.push_back(e); }, &Support::system_clock(), &pauses,
                            rule);
  ASSERT_TRUE(output.publish("before", "c"));
  TestSupport::ScopedPause pause(server.pid());
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  output.publishData("frozen", "c");
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].find("timeout"), std::string::npos) << stops[0];
  EXPECT_NE(log.find("Lost the output server " + server.address() + " ("), std::string::npos) << log;
  EXPECT_FALSE(pauses.sleeps().empty());
  EXPECT_LT(took, rule.bound + 400ms);
}

// A server that dribbles its replies, a byte every 200 ms (30 s for one),
// answers no
// command within its time-out, however often a byte comes: it is a lost
// server, and given up within the bound of the retries as a frozen one.
TEST(OutputClientTest, ATricklingServerIsLostAndGivenUpWithinTheBoundOfTheRetries) {
  TestSupport::RawServer server([](int fd, std::stop_token stop) {
    std::vector<std::string> words;
    std::string pending;
    while (TestSupport::read_command(fd, stop, words, pending)) {
      if (!TestSupport::trickle(fd, stop, ":1" + std::string(150, '0') + "\r\n", 200ms)) return;
    }
  });
  SafeRedis::RedisOptions options = output_options("");
  options.dial_timeout = options.read_timeout = options.write_timeout = 1s;
  TestSupport::ManualClock pauses;
  std::vector<std::string> stops;
  const RetryRule rule{.step = 100ms, .bound = 1500ms};
  const OutputClient output(SafeRedis::RedisClient(server.address(), options),
                            [&](const std::string& e) { stops.push_back(e); }, &Support::system_clock(), &pauses,
                            rule);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  output.publishData("dribbled", "c");
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].find("timeout"), std::string::npos) << stops[0];
  EXPECT_NE(log.find("Lost the output server " + server.address() + " ("), std::string::npos) << log;
  // Far below the 30 s of one whole reply; room for a loaded machine,
  // where a starved thread can lose seconds.
  EXPECT_LT(took, rule.bound + 8s);
}

TEST(OutputClientTest, ARefusalIsTriedOnceMoreOnAFreshConnectionWithoutABackOff) {
  ClientRig r;
  // The shared connection logs in as a user that may not publish; a fresh
  // connection is the default user again, who may.
  ASSERT_EQ(r.server.command({"ACL", "SETUSER", "limited", "on", ">limited-pw", "~*", "&*", "+@all", "-publish"}),
            "OK");
  auto login = r.output.client().command({"AUTH", "limited", "limited-pw"});
  ASSERT_TRUE(login && !login.value().is_error());
  const Support::Status st = r.output.publish("m", "c");
  EXPECT_TRUE(st) << st.error().text;
  EXPECT_TRUE(r.clock.sleeps.empty());

  // A refusal that a fresh connection does not mend stands at once.
  ASSERT_EQ(r.server.command({"ACL", "SETUSER", "default", "-publish"}), "OK");
  r.output.publishData("m", "c");
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_NE(r.stops[0].find("NOPERM"), std::string::npos) << r.stops[0];
  EXPECT_TRUE(r.clock.sleeps.empty());
}

TEST(OutputClientTest, AServerStillLoadingIsWaitedForLikeALostOne) {
  int publishes = 0;
  TestSupport::FakeRedis fake([&](const std::vector<std::string>& command) -> std::string {
    if (command.empty() || command[0] != "PUBLISH") return "+OK\r\n";
    return ++publishes <= 3 ? "-LOADING Redis is loading the dataset in memory\r\n" : ":1\r\n";
  });
  WorldClock clock;
  std::vector<std::string> stops;
  const OutputClient output(SafeRedis::RedisClient("127.0.0.1:" + std::to_string(fake.port()), output_options("")),
                            [&](const std::string& e) { stops.push_back(e); }, &clock, &clock);
  output.publishData("m", "c");
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(publishes, 4);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
}

TEST(OutputClientTest, OnlyLostConnectionsAreRetriedForLong) {
  EXPECT_TRUE(lost_connection(Support::Error::failure("dial")));
  EXPECT_TRUE(lost_connection(Support::Error::timeout("i/o timeout")));
  EXPECT_FALSE(lost_connection(Support::Error::refused("WRONGTYPE")));
  EXPECT_FALSE(lost_connection(Support::Error::not_found("nil")));
}

}  // namespace
}  // namespace Dispatra
