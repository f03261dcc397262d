// Leader election against a real ZooKeeper server started by the test.

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "LeaderElection.h"
#include "support/TempDir.h"
#include "support/ZooKeeperServer.h"

namespace launcher {
namespace {
using namespace std::chrono_literals;

class ShortPause : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::this_thread::sleep_for(10ms);
    return !stop.stop_requested();
  }
};

// One launcher's election on a task of its own.
struct Candidate {
  explicit Candidate(const std::string& endpoint)
      : election(endpoint, out, [this](const std::string& r) { set(r); }, pause),
        task([this](std::stop_token stop) { result = election.run(stop); }) {}
  void set(const std::string& r) {
    std::lock_guard lock(mutex);
    role = r;
  }
  std::string current_role() {
    std::lock_guard lock(mutex);
    return role;
  }
  std::string printed() {
    std::lock_guard lock(mutex);
    return out.str();
  }
  std::mutex mutex;
  std::string role;
  std::ostringstream out;  // written by the task only (read after it is quiet or ended)
  ShortPause pause;
  LeaderElection election;
  Support::Status result;
  std::jthread task;
};

TEST(LeaderElection, OneMasterAndAFollowerThatTakesOverWhenTheLeaderGoes) {
  TestSupport::ZooKeeperServer server;
  auto first = std::make_unique<Candidate>(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first->current_role() == "master"; }, 30s));
  Candidate second(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return second.current_role() == "slave"; }, 30s));

  // A data change on the node does not end the follower's watch.
  zhandle_t* zh = zookeeper_init(server.address().c_str(), nullptr, 4000, nullptr, nullptr, 0);
  ASSERT_NE(zh, nullptr);
  int rc = ZCONNECTIONLOSS;
  for (int i = 0; i < 100 && rc == ZCONNECTIONLOSS; ++i) {
    rc = zoo_set(zh, kLeaderNode, "changed", 7, -1);
    if (rc == ZCONNECTIONLOSS) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(rc, ZOK);
  zookeeper_close(zh);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second.current_role(), "slave");

  // The leader's session closes: its node goes at once.
  first.reset();
  ASSERT_TRUE(TestSupport::wait_for([&] { return second.current_role() == "master"; }, 30s));
  second.task.request_stop();
  second.task.join();
  EXPECT_TRUE(second.result.ok());
  EXPECT_EQ(second.out.str(), "Not the leader\nLeader has changed, retrying for leadership\nI am the leader\n");
}

TEST(LeaderElection, WithoutAServerItWaitsForASessionUntilStopped) {
  ShortPause pause;
  std::ostringstream out;
  LeaderElection election("127.0.0.1:1", out, [](const std::string&) {}, pause);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(2s);
    stop.request_stop();
  });
  auto st = election.run(stop.get_token());
  EXPECT_TRUE(st.ok());  // stopped while it waited for a session: no failure to report
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace launcher
