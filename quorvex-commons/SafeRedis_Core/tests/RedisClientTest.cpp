#include "SafeRedis_Core/RedisClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/FakeRedis.h"
#include "support/Process.h"
#include "support/RawServer.h"
#include "support/RedisServer.h"

using SafeRedis::kCommandTimeout;
using SafeRedis::RedisClient;
using SafeRedis::RedisOptions;
using SafeRedis::RedisReply;
using Support::Error;
using TestSupport::RedisServer;

namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string("a\0b\xff\x00z", 6);

long long client_count(const RedisServer& server) {
  // The fixture's own connection for CLIENT LIST is one of them.
  auto text = server.command({"CLIENT", "LIST"});
  long long lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++lines;
    start = end + 1;
  }
  return lines - 1;
}

// This process' IPv4 socket bound to local port `port`, or -1.
int socket_on_local_port(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

class RedisClientTest : public ::testing::Test {
 protected:
  RedisServer server;
};

TEST_F(RedisClientTest, ConnectsOnFirstCommandOnlyAndCopiesShareTheConnection) {
  RedisClient client(server.address());
  RedisClient copy = client;
  EXPECT_EQ(client_count(server), 0);
  ASSERT_TRUE(client.ping().ok());
  ASSERT_TRUE(copy.set("k", "v").ok());
  EXPECT_EQ(client_count(server), 1);
}

TEST_F(RedisClientTest, NilEmptyTextAndErrorRepliesAreDistinct) {
  RedisClient client(server.address());
  auto missing = client.get("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);

  ASSERT_TRUE(client.set("empty", "").ok());
  auto empty = client.get("empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");

  ASSERT_TRUE(client.command({"LPUSH", "list", "x"}).ok());
  auto wrong = client.command({"GET", "list"});
  ASSERT_TRUE(wrong.ok());  // an error reply is not an I/O failure
  EXPECT_EQ(wrong.value().kind, RedisReply::Kind::Error);
  auto typed = client.get("list");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().kind, Error::Kind::Refused);

  auto nil = client.command({"GET", "missing"});
  ASSERT_TRUE(nil.ok());
  EXPECT_TRUE(nil.value().is_nil());
}

TEST_F(RedisClientTest, AnErrorReplyIsARefusalAndALostServerIsAFailure) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.command({"RPUSH", "list", "80"}).ok());
  // Every typed helper whose command the server answers with an error.
  auto get = client.get("list");
  auto bounded = client.get_bounded("list", 64);
  auto set = client.set("k", "v");  // allowed again below
  ASSERT_FALSE(get.ok());
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(get.error().kind, Error::Kind::Refused);
  EXPECT_EQ(bounded.error().kind, Error::Kind::Refused);
  EXPECT_NE(get.error().text.find("WRONGTYPE"), std::string::npos) << get.error().text;
  EXPECT_TRUE(set.ok());
  // Writes refused while the server lacks replicas; PUBLISH refused by an
  // access rule (which applies to open connections too).
  ASSERT_EQ(server.command({"CONFIG", "SET", "min-replicas-to-write", "1"}), "OK");
  ASSERT_EQ(server.command({"ACL", "SETUSER", "default", "-publish"}), "OK");
  auto refused_set = client.set("k", "w");
  auto refused_publish = client.publish("c", "m");
  ASSERT_FALSE(refused_set.ok());
  ASSERT_FALSE(refused_publish.ok());
  EXPECT_EQ(refused_set.error().kind, Error::Kind::Refused);
  EXPECT_EQ(refused_publish.error().kind, Error::Kind::Refused) << refused_publish.error().text;

  server.kill();
  auto lost = client.get("k");
  auto dial = client.publish("c", "m");
  ASSERT_FALSE(lost.ok());
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(lost.error().kind, Error::Kind::Refused);
  EXPECT_NE(dial.error().kind, Error::Kind::Refused);
}

TEST(ServerNotReady, TellsAServerThatCannotAnswerYetFromARefusal) {
  struct Case {
    const char* reply;
    bool not_ready;
  };
  for (const Case& c : {Case{"LOADING Redis is loading the dataset in memory", true},
                        Case{"BUSY Redis is busy running a script.", true}, Case{"MASTERDOWN Link down", true},
                        Case{"TRYAGAIN", true}, Case{"WRONGTYPE Operation against a key", false},
                        Case{"NOAUTH Authentication required.", false}, Case{"LOADINGX", false},
                        Case{"ERR BUSY", false}, Case{"", false}}) {
    EXPECT_EQ(SafeRedis::server_not_ready(c.reply), c.not_ready) << c.reply;
  }
}

TEST_F(RedisClientTest, ABoundedGetFetchesNoValueBeyondItsBound) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.set("small", "12345678").ok());
  ASSERT_TRUE(client.set("empty", "").ok());
  ASSERT_TRUE(client.set("big", std::string(1 << 20, 'x')).ok());
  EXPECT_EQ(client.get_bounded("small", 8).value_or("?"), "12345678");
  EXPECT_EQ(client.get_bounded("empty", 8).value_or("?"), "");
  auto big = client.get_bounded("big", 8);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, Error::Kind::Refused);
  EXPECT_EQ(big.error().text, "redis " + server.address() + ": a value of 1048576 bytes, more than the 8 bytes taken");
  auto nine = client.get_bounded("small", 7);
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().text, "redis " + server.address() + ": a value of 8 bytes, more than the 7 bytes taken");
  auto none = client.get_bounded("small", 0);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(client.get_bounded("empty", 0).value_or("?"), "");
  auto missing = client.get_bounded("missing", 8);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
}

// A writer that grows the value right after the server measured or read
// it: the read that follows gets at most the bound's worth, never the
// grown value whole.
TEST(RedisClientBoundedGet, AValueGrownAfterItWasReadIsNotFetchedWhole) {
  std::string value = "abc";
  const std::string grown(1 << 20, 'x');
  TestSupport::FakeRedis fake([&](const std::vector<std::string>& c) -> std::string {
    auto bulk = [](const std::string& v) { return "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n"; };
    std::string reply = "-ERR unknown command\r\n";
    if (c.size() == 2 && c[0] == "STRLEN") reply = ":" + std::to_string(value.size()) + "\r\n";
    if (c.size() == 2 && c[0] == "GET") reply = bulk(value);
    if (c.size() == 2 && c[0] == "EXISTS") reply = ":1\r\n";
    if (c.size() == 4 && c[0] == "GETRANGE") reply = bulk(value.substr(0, std::stoul(c[3]) + 1));
    value = grown;
    return reply;
  });
  RedisClient client("127.0.0.1:" + std::to_string(fake.port()));
  auto first = client.get_bounded("k", 8);
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_TRUE(first.value() == "abc") << first.value().size() << " bytes";
  auto second = client.get_bounded("k", 8);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, Error::Kind::Refused) << second.error().text;
}

TEST_F(RedisClientTest, ArgumentsAndRepliesAreBinarySafe) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.set(kBinary, kBinary + kBinary).ok());
  EXPECT_EQ(server.keys(), std::vector<std::string>{kBinary});
  auto v = client.get(kBinary);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value(), kBinary + kBinary);
  auto e = client.exists(kBinary);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e.value());
}

TEST_F(RedisClientTest, DeadServerFailsAndTheNextCommandReconnects) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.set("a", "1").ok());
  server.kill();
  EXPECT_FALSE(client.get("a").ok());
  EXPECT_FALSE(client.ping().ok());  // refused dial
  server.start();
  auto first = client.ping();
  // The connection was dropped by the failure, so this dials afresh.
  EXPECT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(client.set("a", "2").ok());
  EXPECT_EQ(client.get("a").value_or(""), "2");
}

TEST_F(RedisClientTest, ServerRestartUnderAnOpenConnectionGivesOneError) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.ping().ok());
  server.restart();
  EXPECT_FALSE(client.ping().ok());
  EXPECT_TRUE(client.ping().ok());
}

TEST_F(RedisClientTest, ReadTimeOutIsReappliedAfterReconnect) {
  RedisOptions o;
  o.read_timeout = 200ms;
  RedisClient client(server.address(), o);
  for (int round = 0; round < 2; ++round) {
    auto r = client.command({"BLPOP", "nothing", "3"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Error::Kind::Timeout) << r.error().text;
  }
  EXPECT_TRUE(client.ping().ok());
}

// A paused server (SIGSTOP: the kernel still accepts and buffers, nobody
// answers) fails the command that holds the shared connection and the one
// queued behind it, each within the default time-out, and the handle works
// again once the server goes on.
TEST_F(RedisClientTest, StalledServerTimesOutQueuedCommandsAndTheHandleRecovers) {
  RedisClient client(server.address());
  ASSERT_TRUE(client.set("a", "1").ok());
  // Declared before the pause, so the server goes on before they are joined.
  std::future<Support::Result<std::string>> get;
  std::future<Support::Status> ping;
  TestSupport::ScopedPause pause(server.pid());
  const auto start = std::chrono::steady_clock::now();
  get = std::async(std::launch::async, [&] { return client.get("a"); });
  ping = std::async(std::launch::async, [&] { return client.ping(); });
  // Whichever runs second waits at most one time-out for the first.
  const auto bound = start + 2 * kCommandTimeout + 2s;
  ASSERT_EQ(get.wait_until(bound), std::future_status::ready);
  ASSERT_EQ(ping.wait_until(bound), std::future_status::ready);
  auto got = get.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Error::Kind::Timeout) << got.error().text;
  auto pong = ping.get();
  ASSERT_FALSE(pong.ok());
  EXPECT_EQ(pong.error().kind, Error::Kind::Timeout) << pong.error().text;

  pause.resume();
  auto again = client.get("a");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.value(), "1");
}

// A deadline cuts a command's time-outs to what is left of it: on a
// paused server the command fails by the deadline, not by the client's
// time-out; with nothing left nothing is sent; once the deadline is gone
// the client's own time-outs hold again on the same connection.
TEST_F(RedisClientTest, ADeadlineCutsTheTimeOutsOfTheCommandsOfItsThread) {
  RedisOptions o;
  o.read_timeout = 5s;
  RedisClient client(server.address(), o);
  ASSERT_TRUE(client.ping().ok());
  {
    TestSupport::ScopedPause pause(server.pid());
    const auto start = std::chrono::steady_clock::now();
    const SafeRedis::CommandDeadline deadline(300ms);
    auto got = client.get("a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, Error::Kind::Timeout) << got.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    const SafeRedis::CommandDeadline none(0ms);
    auto set = client.set("sent", "1");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().kind, Error::Kind::Timeout) << set.error().text;
  }
  EXPECT_EQ(server.command({"EXISTS", "sent"}), "0");
  {
    const SafeRedis::CommandDeadline deadline(10s);
    ASSERT_TRUE(client.ping().ok());
  }
  // A wait of 1 s on the server, longer than the deadline's cut would have
  // allowed had it stayed on the socket.
  {
    const SafeRedis::CommandDeadline deadline(300ms);
    ASSERT_TRUE(client.ping().ok());
  }
  auto blocked = client.command({"BLPOP", "nothing", "1"});
  ASSERT_TRUE(blocked.ok()) << blocked.error().text;
  EXPECT_TRUE(blocked.value().is_nil());
}

TEST_F(RedisClientTest, SelectsTheConfiguredDatabaseAndRejectsBadAddresses) {
  RedisOptions o;
  o.db = 3;
  RedisClient client(server.address(), o);
  ASSERT_TRUE(client.set("in3", "x").ok());
  EXPECT_EQ(server.command({"EXISTS", "in3"}), "0");

  for (const char* bad : {"", "localhost", "127.0.0.1:", ":5005", "127.0.0.1:99999", "h:12x"}) {
    EXPECT_FALSE(RedisClient(bad).ping().ok()) << bad;
  }
}

TEST_F(RedisClientTest, AuthenticatesWithUserNameAndPassword) {
  server.command({"ACL", "SETUSER", "reader", "on", ">s3cret", "~*", "&*", "+@all"});
  RedisOptions o;
  o.username = "reader";
  o.password = "s3cret";
  RedisClient client(server.address(), o);
  ASSERT_TRUE(client.ping().ok());
  EXPECT_EQ(client.command({"ACL", "WHOAMI"}).value().text, "reader");

  o.password = "wrong";
  auto refused = RedisClient(server.address(), o).ping();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("AUTH"), std::string::npos);
  EXPECT_EQ(refused.error().text.find("wrong"), std::string::npos);
}

TEST_F(RedisClientTest, PipelineKeepsOrderAndErrorReplies) {
  RedisClient client(server.address());
  auto r = client.pipeline({{"SET", "n", "1"}, {"INCR", "n"}, {"LPUSH", "n", "x"}, {"GET", "n"}});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 4u);
  EXPECT_EQ(r.value()[0].text, "OK");
  EXPECT_EQ(r.value()[1].integer, 2);
  EXPECT_TRUE(r.value()[2].is_error());
  EXPECT_EQ(r.value()[3].text, "2");
}

TEST_F(RedisClientTest, RefusesSubscribeModeOnTheCommandConnection) {
  RedisClient client(server.address());
  EXPECT_FALSE(client.command({"subscribe", "c"}).ok());
  EXPECT_FALSE(client.pipeline({{"PING"}, {"MONITOR"}}).ok());
  EXPECT_TRUE(client.ping().ok());
}

TEST_F(RedisClientTest, CopiesAreSafeAcrossThreads) {
  RedisClient client(server.address());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = client] {
      for (int i = 0; i < 200; ++i) (void)copy.command({"INCR", "count"});
    });
  }
  threads.clear();
  EXPECT_EQ(client.get("count").value_or(""), "800");
}

TEST_F(RedisClientTest, SubscribeIsConfirmedBeforeItReturns) {
  RedisClient client(server.address());
  auto sub = client.subscribe(kBinary);
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  // No waiting: the server already counts the subscriber.
  EXPECT_EQ(server.subscribers(kBinary), 1);
  auto n = client.publish(kBinary, kBinary);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 1);
  auto m = sub.value().receive_for(10s);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m.value(), kBinary);
}

// A subscription has no read time-out; keep-alive probes are what notice a
// peer that vanished without a reset.
TEST_F(RedisClientTest, SubscriptionSocketProbesWithKeepAlive) {
  RedisClient client(server.address());
  auto sub = client.subscribe("c");
  ASSERT_TRUE(sub.ok()) << sub.error().text;
  const std::string list = server.command({"CLIENT", "LIST", "TYPE", "pubsub"});
  auto at = list.find("addr=127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << list;
  const int fd = socket_on_local_port(std::atoi(list.c_str() + at + 15));
  ASSERT_GE(fd, 0) << list;

  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_EQ(on, 1);
  len = sizeof idle;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
  EXPECT_EQ(idle, SafeRedis::kSubscriptionKeepAlive.count());
  timeval tv{1, 0};
  len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);  // idle channels wait for good
}

TEST_F(RedisClientTest, IdleSubscriptionTimesOutWithoutLosingTheConnection) {
  RedisClient client(server.address());
  auto sub = client.subscribe("c");
  ASSERT_TRUE(sub.ok());
  auto idle = sub.value().receive_for(50ms);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error().kind, Error::Kind::Timeout);
  EXPECT_TRUE(sub.value().connected());
  ASSERT_TRUE(client.publish("c", "one").ok());
  ASSERT_TRUE(client.publish("c", "two").ok());
  EXPECT_EQ(sub.value().receive().value_or(""), "one");
  EXPECT_EQ(sub.value().receive().value_or(""), "two");
}

TEST_F(RedisClientTest, KilledSubscriptionGivesOneErrorThenResubscribes) {
  RedisClient client(server.address());
  auto opened = client.subscribe("c");
  ASSERT_TRUE(opened.ok());
  auto sub = opened.value();
  EXPECT_EQ(server.command({"CLIENT", "KILL", "TYPE", "pubsub"}), "1");
  auto dropped = sub.receive_for(10s);
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().kind, Error::Kind::Failure);

  std::jthread publisher([&] {
    if (server.wait_for_subscribers("c")) (void)client.publish("c", "after");
  });
  auto next = sub.receive_for(20s);
  ASSERT_TRUE(next.ok()) << next.error().text;
  EXPECT_EQ(next.value(), "after");
}

TEST_F(RedisClientTest, ReceiveNoticesAStopRequest) {
  RedisClient client(server.address());
  auto sub = client.subscribe("c");
  ASSERT_TRUE(sub.ok());
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = sub.value().receive(stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Timeout);
  EXPECT_EQ(r.error().text, "stopped");
}

// The wake-up of one token's stop must neither end a later wait under
// another token nor hold back its messages; a token stopped before the call
// ends it without waiting.
TEST_F(RedisClientTest, StoppableReceiveKeepsWorkingAcrossTokens) {
  RedisClient client(server.address());
  auto opened = client.subscribe("c");
  ASSERT_TRUE(opened.ok());
  auto sub = opened.value();
  for (int round = 0; round < 3; ++round) {
    std::stop_source stopped;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stopped.request_stop();
    });
    auto r = sub.receive(stopped.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "stopped");
    stopper.join();

    std::stop_source running;
    const std::string sent = "m" + std::to_string(round) + std::string("\0\r\n", 3);
    std::jthread publisher([&] {
      std::this_thread::sleep_for(20ms);
      (void)client.publish("c", sent);
    });
    auto got = sub.receive(running.get_token());
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got.value(), sent);
  }
  std::stop_source before;
  before.request_stop();
  (void)client.publish("c", "waiting");
  auto r = sub.receive(before.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "stopped");
  EXPECT_EQ(sub.receive_for(5s).value_or(""), "waiting");
}

TEST_F(RedisClientTest, SubscribeToADeadServerFails) {
  RedisClient client(server.address());
  server.kill();
  EXPECT_FALSE(client.subscribe("c").ok());
}

}  // namespace

// ------------------------------------ servers that trickle or send too much

namespace {

using TestSupport::RawServer;

// Answers every command with `reply`, one byte every `pause`.
RawServer::Handler trickling(std::string reply, std::chrono::milliseconds pause) {
  return [reply = std::move(reply), pause](int fd, std::stop_token stop) {
    std::vector<std::string> words;
    std::string pending;
    while (TestSupport::read_command(fd, stop, words, pending)) {
      if (!TestSupport::trickle(fd, stop, reply, pause)) return;
    }
  };
}

// Reads every command and answers none.
void silent(int fd, std::stop_token stop) {
  std::vector<std::string> words;
  std::string pending;
  while (TestSupport::read_command(fd, stop, words, pending)) {
  }
}

// Reads what it is sent, 32 KiB every 100 ms, for 40 s; then hangs up. Its
// receive buffer is held small: grown by the kernel (up to tcp_rmem's
// largest) it could take in the whole command unread.
void slow_reader(int fd, std::stop_token stop) {
  const int small = 64 << 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const auto end = std::chrono::steady_clock::now() + 40s;
  std::vector<char> buf(32u << 10);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
    if (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) == 0) return;
    std::this_thread::sleep_for(100ms);
  }
}

struct BoundCase {
  const char* name;
  RedisOptions options;
  std::chrono::milliseconds deadline;  // 0: none
  std::function<Support::Status(const RedisClient&)> command;
};

RedisOptions with_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  RedisOptions o;
  o.dial_timeout = 5s;
  o.read_timeout = read;
  o.write_timeout = write;
  return o;
}

// Runs each case against `server` and checks that it failed on its bound of
// 600 ms: not before, and far below the 30 s of the other bounds and of the
// server's whole answer (the slack is a loaded machine's: a starved thread
// can lose seconds).
void expect_bounded(const RawServer& server, const std::vector<BoundCase>& cases) {
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    RedisClient client(server.address(), c.options);
    const auto start = std::chrono::steady_clock::now();
    std::optional<SafeRedis::CommandDeadline> deadline;
    if (c.deadline.count() > 0) deadline.emplace(c.deadline);
    Support::Status st = c.command(client);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, Error::Kind::Timeout) << st.error().text;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

Support::Status status_of(const Support::Result<std::string>& r) {
  if (!r) return r.error();
  return Support::Status::success();
}

}  // namespace

// A reply that comes a byte every 50 ms takes 30 s whole: every read gets a
// byte long before any read time-out, yet the command fails on its bound,
// the client's read time-out or the caller's deadline.
TEST(RedisClientBounds, ATricklingServerCannotStretchACommandPastItsBound) {
  RawServer server(trickling("+" + std::string(597, 'P') + "\r\n", 50ms));
  auto ping = [](const RedisClient& c) { return c.ping(); };
  auto bounded = [](const RedisClient& c) { return status_of(c.get_bounded("k", 64)); };
  auto get = [](const RedisClient& c) { return status_of(c.get("k")); };
  expect_bounded(server, {
                             {"PING, read time-out", with_timeouts(600ms, 30s), 0ms, ping},
                             {"GETRANGE, read time-out", with_timeouts(600ms, 30s), 0ms, bounded},
                             {"PING, deadline", with_timeouts(30s, 30s), 600ms, ping},
                             {"GET, deadline", with_timeouts(30s, 30s), 600ms, get},
                         });
}

// A server that takes in 320 KiB a second: each write of an 8 MiB value
// (more than the socket buffers hold) moves some bytes on well within the
// write time-out, yet the sending fails on its bound.
TEST(RedisClientBounds, ASlowReaderCannotStretchTheSendingOfACommand) {
  RawServer server(slow_reader);
  const std::string value(8u << 20, 'v');
  auto set = [&](const RedisClient& c) { return c.set("k", value); };
  expect_bounded(server, {
                             {"SET, write time-out", with_timeouts(30s, 600ms), 0ms, set},
                             {"SET, deadline", with_timeouts(30s, 30s), 600ms, set},
                         });
}

// Nested, the earlier end holds either way: an inner deadline that ends
// later does not lengthen the outer one, nor outlive it once it is gone.
TEST(RedisClientBounds, NestedDeadlinesKeepTheEarlierEnd) {
  RawServer server(silent);
  RedisClient client(server.address(), with_timeouts(30s, 30s));
  auto within = [&](std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    Support::Status st = client.ping();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(st.ok());
    EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return st;
  };
  {
    const SafeRedis::CommandDeadline outer(500ms);
    {
      const SafeRedis::CommandDeadline inner(60s);
      auto st = within(10s);
      EXPECT_EQ(st.error().kind, Error::Kind::Timeout) << st.error().text;
    }
    // The outer end has passed: nothing more is sent under it.
    auto st = within(3s);
    EXPECT_EQ(st.error().kind, Error::Kind::Timeout) << st.error().text;
  }
  {
    const SafeRedis::CommandDeadline outer(60s);
    const SafeRedis::CommandDeadline inner(500ms);
    auto st = within(10s);
    EXPECT_EQ(st.error().kind, Error::Kind::Timeout) << st.error().text;
  }
}

namespace {

// A field of /proc/self/status in KiB (VmHWM, VmRSS), or -1.
long self_status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets this process's peak resident size back to what it holds now.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

constexpr std::size_t kFlood = 64u << 20;

// Answers GETRANGE and PUBLISH with a string of kFlood bytes, as long as the
// client takes it; PING with PONG, STRLEN with 65.
void flooding(int fd, std::stop_token stop) {
  std::vector<std::string> words;
  std::string pending;
  const std::string chunk(64u << 10, 'x');
  while (TestSupport::read_command(fd, stop, words, pending)) {
    if (words.empty()) return;
    if (words[0] == "PING") {
      if (!TestSupport::send_all(fd, "+PONG\r\n")) return;
      continue;
    }
    if (words[0] == "STRLEN") {
      if (!TestSupport::send_all(fd, ":65\r\n")) return;
      continue;
    }
    if (!TestSupport::send_all(fd, "$" + std::to_string(kFlood) + "\r\n")) return;
    for (std::size_t sent = 0; sent < kFlood; sent += chunk.size()) {
      if (stop.stop_requested() || !TestSupport::send_all(fd, chunk)) return;
    }
    if (!TestSupport::send_all(fd, "\r\n")) return;
  }
}

}  // namespace

// A server that answers a bounded read with 64 MiB: the client refuses the
// string from its announced length, before its body is read, so its peak
// memory hardly grows; the error says the length announced, and the next
// command goes on a fresh connection.
TEST(RedisClientBounds, AReplyFarBeyondItsBoundIsRefusedFromItsHeader) {
  RawServer server(flooding);
  RedisClient client(server.address(), with_timeouts(30s, 30s));
  struct Case {
    const char* name;
    std::function<Support::Status()> command;
    std::string error;
  };
  const std::string prefix = "redis " + server.address() + ": ";
  const std::vector<Case> cases = {
      {"GETRANGE", [&] { return status_of(client.get_bounded("k", 64)); },
       prefix + "a value of 67108864 bytes, more than the 64 bytes taken"},
      {"PUBLISH",
       [&]() -> Support::Status {
         auto r = client.publish("c", "m");
         if (!r) return r.error();
         return Support::Status::success();
       },
       prefix + "a string of 67108864 bytes announced, more than the 4096 bytes taken"},
  };
  int connections = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.ping().ok());
    ++connections;
    ASSERT_TRUE(reset_peak());
    const long before = self_status_kib("VmHWM");
    ASSERT_GT(before, 0);
    Support::Status st = c.command();
    const long peak = self_status_kib("VmHWM");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, Error::Kind::Refused);
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_LT(peak - before, 8 * 1024) << "KiB more at the peak: " << before << " -> " << peak;
  }
  ASSERT_TRUE(client.ping().ok());
  EXPECT_EQ(server.accepted(), connections + 1);
}
