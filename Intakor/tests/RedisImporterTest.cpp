#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FastSleeper.h"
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

  TestSupport::RedisServer server;
  Testing::FastSleeper sleeper;
  std::mutex mutex;
  std::vector<std::string> payloads;
  std::jthread task;
};

TEST_F(RedisImporterTest, MessagesArriveAndKilledConnectionsAreResubscribed) {
  ASSERT_TRUE(deliver(R"({"12":[{"T":1,"V":1}]})"));
  // The database number reaches the connection's SELECT.
  EXPECT_NE(server.command({"CLIENT", "LIST"}).find("db=2"), std::string::npos);

  server.command({"CLIENT", "KILL", "TYPE", "pubsub"});
  EXPECT_TRUE(deliver(R"({"12":[{"T":2,"V":2}]})"));
  EXPECT_TRUE(task.joinable());  // the importer did not end
}

TEST_F(RedisImporterTest, ServerDownThenBackIsWaitedForWithPings) {
  ASSERT_TRUE(deliver("first"));
  server.kill();
  // While it is away the PING loop probes every 5 s.
  ASSERT_TRUE(TestSupport::wait_for([&] { return !sleeper.asked_at_least(5s).empty(); }, 30s));
  server.start();
  EXPECT_TRUE(deliver("second"));
}

}  // namespace
}  // namespace Intakor
