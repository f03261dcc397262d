// Leader election against a real ZooKeeper server started by the test.

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "LeaderElection.h"
#include "ZooKeeperLog.h"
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

// Text the election task prints while the test reads it.
class SharedText : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;  // guards text_
  std::string text_;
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
  std::string printed() { return printed_text.text(); }
  std::mutex mutex;  // guards role
  std::string role;
  SharedText printed_text;
  std::ostream out{&printed_text};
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
  EXPECT_EQ(second.printed(), "Not the leader\nLeader has changed, retrying for leadership\nI am the leader\n");
}

// A client of the test's own, connected.
class TestClient {
 public:
  explicit TestClient(const std::string& address)
      : zh_(zookeeper_init2(address.c_str(), nullptr, 4000, nullptr, nullptr, 0, zookeeper_log_line)) {}
  ~TestClient() {
    if (zh_ != nullptr) zookeeper_close(zh_);
  }
  bool connected() const {
    return zh_ != nullptr &&
           TestSupport::wait_for([&] { return zoo_state(zh_) == ZOO_CONNECTED_STATE; }, 30s);
  }
  zhandle_t* handle() const { return zh_; }
  // The id of the server's latest transaction: that of a node made now.
  std::int64_t make_transaction() const {
    if (zoo_create(zh_, "/tick", "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0) != ZOK) return -1;
    struct Stat stat {};
    std::int64_t id = zoo_exists(zh_, "/tick", 0, &stat) == ZOK ? stat.czxid : -1;
    (void)zoo_delete(zh_, "/tick", -1);
    return id;
  }

 private:
  zhandle_t* zh_;
};

// The server that lost every session (an empty one on the same port): each
// client learns that its session expired, and the election runs again, so
// the node is held once more and exactly one launcher is master. Before,
// the leader kept saying "master" and the follower "slave" for ever, with no
// node on the server.
TEST(LeaderElection, AServerThatLostItsSessionsGetsALeaderAgain) {
  TestSupport::ZooKeeperServer server;
  auto first = std::make_unique<Candidate>(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first->current_role() == "master"; }, 30s));
  auto second = std::make_unique<Candidate>(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return second->current_role() == "slave"; }, 30s));
  std::int64_t seen = 0;
  {
    TestClient client(server.address());
    ASSERT_TRUE(client.connected());
    seen = client.make_transaction();
    ASSERT_GT(seen, 0);
  }

  server.restart_empty();
  {
    // A server whose transactions lag behind what a client has seen refuses
    // that client; once it has caught up, it tells each client that its
    // session is unknown.
    TestClient client(server.address());
    ASSERT_TRUE(client.connected());
    std::int64_t id = 0;
    for (int i = 0; i < 10000 && id >= 0 && id <= seen + 10; ++i) id = client.make_transaction();
    ASSERT_GT(id, seen + 10);
  }
  auto one_master = [&] {
    return (first->current_role() == "master") != (second->current_role() == "master");
  };
  auto node_held = [&] {
    TestClient client(server.address());
    struct Stat stat {};
    return client.connected() && zoo_exists(client.handle(), kLeaderNode, 0, &stat) == ZOK;
  };
  ASSERT_TRUE(TestSupport::wait_for([&] { return node_held() && one_master(); }, 60s))
      << first->current_role() << " " << second->current_role();
  for (auto* c : {first.get(), second.get()}) {
    EXPECT_TRUE(TestSupport::wait_for(
        [&] { return c->printed().find("Session expired, reconnecting for leadership\n") != std::string::npos; },
        30s))
        << c->printed();
  }
  // The follower watches in its new session: it takes over when the leader goes.
  if (first->current_role() == "master") std::swap(first, second);
  second.reset();
  EXPECT_TRUE(TestSupport::wait_for([&] { return first->current_role() == "master"; }, 30s));
}

// The server came back on an empty data folder and no other client makes it
// catch up: it refuses both candidates' sessions for good (they have seen
// later transactions than its own) and tells them of no expiry. A session
// not re-established within its time-out counts as expired: the follower
// opens a new one and, with the leader gone, becomes master. Before, it
// said "slave" for ever and never elected again.
TEST(LeaderElection, AFollowerRefusedByAnEmptiedServerElectsAgainInANewSession) {
  TestSupport::ZooKeeperServer server;
  auto first = std::make_unique<Candidate>(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first->current_role() == "master"; }, 30s));
  Candidate second(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return second.current_role() == "slave"; }, 30s));
  {
    TestClient client(server.address());
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 20; ++i) ASSERT_GT(client.make_transaction(), 0);
  }
  std::this_thread::sleep_for(2s);  // a ping or two: the candidates see the latest transaction

  server.restart_empty();
  first.reset();
  EXPECT_TRUE(TestSupport::wait_for([&] { return second.current_role() == "master"; }, 60s)) << second.printed();
  EXPECT_NE(second.printed().find("Session expired, reconnecting for leadership\nI am the leader\n"),
            std::string::npos)
      << second.printed();
  TestClient client(server.address());
  struct Stat stat {};
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(zoo_exists(client.handle(), kLeaderNode, 0, &stat), ZOK);
}

// A pause the test holds until it lets it end.
class HeldPause : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop) override {
    std::stop_callback wake(stop, [&] {  // before the lock, as in the election
      std::lock_guard inner(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_ || stop.stop_requested(); });
    return !stop.stop_requested();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards released_
  std::condition_variable_any changed_;
  bool released_ = false;
};

// The follower's watch meets a server that is gone for a moment: it watches
// again once the server is back and takes over when the leader goes.
// Before, the election ended at "Failed to watch leader" and the launcher
// stayed a follower for good.
TEST(LeaderElection, AFollowerWhoseWatchMeetsAnAbsentServerWatchesAgain) {
  TestSupport::ZooKeeperServer server;
  auto first = std::make_unique<Candidate>(server.address());
  ASSERT_TRUE(TestSupport::wait_for([&] { return first->current_role() == "master"; }, 30s));
  HeldPause held;
  SharedText printed;
  std::ostream out(&printed);
  std::mutex mutex;
  std::string role;
  LeaderElection election(server.address(), out, [&](const std::string& r) {
    std::lock_guard lock(mutex);
    role = r;
  }, held);
  auto current = [&] {
    std::lock_guard lock(mutex);
    return role;
  };
  std::jthread task([&](std::stop_token stop) { (void)election.run(stop); });
  ASSERT_TRUE(TestSupport::wait_for([&] { return printed.text() == "Not the leader\n"; }, 30s));
  server.stop_server();
  held.release();  // the watch is asked for while no server answers
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return printed.text().find("Failed to watch leader: ") != std::string::npos; }, 60s))
      << printed.text();
  server.start_server();
  ASSERT_TRUE(TestSupport::wait_for([&] { return server.answers(); }, 60s));
  first.reset();
  EXPECT_TRUE(TestSupport::wait_for([&] { return current() == "master"; }, 60s)) << printed.text();
  task.request_stop();
}

// A short pause that records how long each one was asked to be.
class RecordedPause : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    }
    std::this_thread::sleep_for(10ms);
    return !stop.stop_requested();
  }
  std::vector<std::chrono::seconds> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;  // guards asked_
  std::vector<std::chrono::seconds> asked_;
};

// The server comes only after the election began: the election says once
// that it waits for it, tries again after growing pauses, stays "slave"
// meanwhile, and elects once the server answers. Before, it gave up after
// its first wait and the launcher stayed no leader for good.
TEST(LeaderElection, AServerThatComesAfterTheStartIsWaitedForAndElectedOn) {
  TestSupport::ZooKeeperServer server{TestSupport::ZooKeeperServer::NotStarted{}};
  RecordedPause pause;
  SharedText printed;
  std::ostream out(&printed);
  std::mutex mutex;
  std::vector<std::string> roles;
  LeaderElection election(server.address(), out, [&](const std::string& r) {
    std::lock_guard lock(mutex);
    roles.push_back(r);
  }, pause);
  auto last_role = [&] {
    std::lock_guard lock(mutex);
    return roles.empty() ? std::string() : roles.back();
  };
  Support::Status result;
  std::jthread task([&](std::stop_token stop) { result = election.run(stop); });

  // Five attempts met no server: the pauses double up to their cap, so a
  // server that comes is used within seconds, not a minute.
  ASSERT_TRUE(TestSupport::wait_for([&] { return pause.asked().size() >= 5; }, 60s)) << printed.text();
  const auto waited = pause.asked();
  EXPECT_EQ(std::vector<std::chrono::seconds>(waited.begin(), waited.begin() + 5),
            (std::vector<std::chrono::seconds>{1s, 2s, 4s, 4s, 4s}));
  EXPECT_EQ(last_role(), "slave");

  server.start_server();
  ASSERT_TRUE(TestSupport::wait_for([&] { return last_role() == "master"; }, 60s)) << printed.text();
  const std::string waiting = std::string(LeaderElection::kWaitingLine) + server.address() + "\n";
  EXPECT_EQ(printed.text(), waiting + "I am the leader\n");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(roles, (std::vector<std::string>{"slave", "master"}));
  }
  task.request_stop();
  task.join();
  EXPECT_TRUE(result.ok()) << result.error().text;
}

// Until a session exists the launcher is no leader, whatever the key held
// before; the client library's lines (it cannot connect) go to the
// launcher's log, not to standard error.
TEST(LeaderElection, WithoutAServerItIsNoLeaderAndLogsTheLibrarysLinesOnly) {
  std::mutex mutex;
  std::vector<std::string> logged;
  route_zookeeper_log([&](const std::string& line) {
    std::lock_guard lock(mutex);
    logged.push_back(line);
  });
  TestSupport::TempDir dir;
  const std::string errors = (dir.path() / "stderr").string();
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);

  ShortPause pause;
  std::ostringstream out;
  std::string role = "master";  // as restored by the local server
  LeaderElection election("127.0.0.1:1", out, [&](const std::string& r) { role = r; }, pause);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(3s);
    stop.request_stop();
  });
  auto st = election.run(stop.get_token());
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  route_zookeeper_log(nullptr);

  EXPECT_TRUE(st.ok());  // stopped while it waited for a session: no failure to report
  EXPECT_EQ(out.str(), std::string(LeaderElection::kWaitingLine) + "127.0.0.1:1\n");
  EXPECT_EQ(role, "slave");
  const std::string printed = dir.read("stderr");
  EXPECT_TRUE(printed.empty()) << printed.size() << " bytes on standard error, first: " << printed.substr(0, 300);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(logged.empty());
  EXPECT_LE(logged.size(), kClientLogLinesPerWindow);
  EXPECT_EQ(logged.front().rfind("ZooKeeper client: ZOO_", 0), 0u) << logged.front();
}

}  // namespace
}  // namespace launcher
