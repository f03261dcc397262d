#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FastSleeper.h"
#include "LogCapture.h"
#include "RedisImporter.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// The importer against a real outside redis-server on a free port.
class RedisImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task = std::jthread([this](std::stop_token st) {
      sub_redis(RedisTarget{server.address(), 2, "", ""}, "plant",
                [this](const std::string& p) {
                  std::lock_guard lock(mutex);
                  payloads.push_back(p);
                },
                sleeper, st);
      returned = true;
    });
  }
  void TearDown() override {
    task.request_stop();
    task.join();
  }
  bool received(const std::string& p) {
    std::lock_guard lock(mutex);
    return std::find(payloads.begin(), payloads.end(), p) != payloads.end();
  }
  bool deliver(const std::string& p) {
    return TestSupport::wait_for(
        [&] {
          if (received(p)) return true;
          if (server.running()) server.command({"PUBLISH", "plant", p});
          return TestSupport::wait_for([&] { return received(p); }, 100ms);
        },
        30s);
  }

  Testing::LogCapture log;  // first: outlives the task's last line
  TestSupport::RedisServer server;
  Testing::FastSleeper sleeper;
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::atomic<bool> returned{false};  // set when sub_redis returns
  std::jthread task;
};

TEST_F(RedisImporterTest, MessagesArriveAndKilledConnectionsAreResubscribed) {
  ASSERT_TRUE(deliver(R"({"12":[{"T":1,"V":1}]})"));
  // The database number reaches the connection's SELECT.
  EXPECT_NE(server.command({"CLIENT", "LIST"}).find("db=2"), std::string::npos);

  server.command({"CLIENT", "KILL", "TYPE", "pubsub"});
  EXPECT_TRUE(deliver(R"({"12":[{"T":2,"V":2}]})"));
  EXPECT_FALSE(returned.load());  // the importer did not end
  EXPECT_TRUE(log.has_line("[ERROR]: Error:  ", ""))
      << log.text();
}

TEST_F(RedisImporterTest, ServerDownThenBackIsWaitedForWithPings) {
  ASSERT_TRUE(deliver("first"));
  server.kill();
  // While it is away the PING loop probes every 5 s.
  ASSERT_TRUE(TestSupport::wait_for([&] { return !sleeper.asked().empty(); }, 30s));
  server.start();
  EXPECT_TRUE(deliver("second"));
  for (auto pause : sleeper.asked()) EXPECT_EQ(pause, 5s);
  EXPECT_TRUE(log.has_line("[ERROR]: REDIS error:  ", " RETRYING at 5 seconds internval"))
      << log.text();
  EXPECT_FALSE(returned.load());
}

// A user name needs a password to be used at all: alone it is warned about.
TEST(RedisImporter, UserNameWithoutPasswordIsWarnedAboutAtStart) {
  TestSupport::RedisServer server;
  Testing::FastSleeper sleeper;
  const std::string warning =
      "[WARNING]: Redis importer: user name \"in\\ntake\" is ignored without a password; "
      "connecting without AUTH";
  for (const auto& [password, warned] : {std::pair{"", true}, std::pair{"pw", false}}) {
    SCOPED_TRACE(std::string("password '") + password + "'");
    Testing::LogCapture log;
    std::stop_source stop;
    stop.request_stop();  // the start alone
    sub_redis(RedisTarget{server.address(), 0, password, "in\ntake"}, "plant",
              [](const std::string&) {}, sleeper, stop.get_token());
    EXPECT_EQ(log.has_line(warning), warned) << log.text();
  }
}

}  // namespace
}  // namespace Intakor
