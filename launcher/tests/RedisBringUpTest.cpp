// The local Redis bring-up against the real redis-server, the server's
// arguments, and the source build with a fake archive.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <set>
#include <sstream>

#include "Process.h"
#include "RedisBringUp.h"
#include "support/AgentRoot.h"
#include "support/FakeRedis.h"
#include "support/Ports.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

class RedisBringUpTest : public ::testing::Test {
 protected:
  TestSupport::AgentRoot root_;
  TestSupport::ScopedCwd cwd_{root_.root()};
  LauncherLog log_{"data/logs"};
  std::ostringstream out_;
  std::string port_ = std::to_string(TestSupport::free_port());
  // Last: waits for the server programs started, which must have ended.
  ChildWaiters waiters_;

  RedisSetupContext context(Support::Sleeper& sleeper, const Support::Clock* clock = nullptr) {
    RedisSetupContext c{Edition{}, port_, true, log_, sleeper, out_, waiters_};
    c.clock = clock;
    return c;
  }

  // The time the bring-up paused in all.
  static std::chrono::nanoseconds paused(const TestSupport::ManualClock& clock) {
    std::chrono::nanoseconds total{0};
    for (auto d : clock.sleeps()) total += d;
    return total;
  }

  // Runs `attempt`, a bring-up that starts a server of its own on port_,
  // again on a fresh port (five tries in all) while that server could not
  // bind the port: another process took it after it was picked.
  template <class Attempt>
  auto on_own_port(Attempt attempt) {
    for (int tries = 1;; ++tries) {
      auto result = attempt();
      if (tries == 5 || root_.read(kRedisLogPath).find("Could not create server TCP listening socket") ==
                            std::string::npos) {
        return result;
      }
      for (const char* f : {"records/redis-args", "records/redis.pid", kRedisLogPath}) fs::remove(root_.path(f));
      port_ = std::to_string(TestSupport::free_port());
    }
  }
};

TEST_F(RedisBringUpTest, ServerArgumentsBindLoopbackOnly) {
  EXPECT_EQ(redis_server_args("6001", false),
            (std::vector<std::string>{"--logfile", "data/logs/redis-server.log", "--port", "6001", "--bind",
                                      "127.0.0.1", "-::1", "--pidfile", "data/redis-server.pid",
                                      "--daemonize yes"}));
  EXPECT_EQ(redis_server_args("6001", true), std::vector<std::string>{"lib/redis/src/redis.conf"});
}

TEST_F(RedisBringUpTest, StartsTheServerWhenNoneAnswers) {
  root_.add_redis_wrapper();
  auto local = on_own_port([&] { return setupRedis(context(Support::real_sleeper())); });
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_TRUE(local.value().started_here);
  const SafeRedis::RedisClient& rdb = local.value().rdb;
  EXPECT_EQ(rdb.get("agentVersion").value_or(""), "1.5.2");
  auto cfg = rdb.command({"CONFIG", "GET", "stop-writes-on-bgsave-error"});
  ASSERT_TRUE(cfg.ok());
  ASSERT_EQ(cfg.value().elements.size(), 2u);
  EXPECT_EQ(cfg.value().elements[1].text, "no");
  auto bind = rdb.command({"CONFIG", "GET", "bind"});
  ASSERT_TRUE(bind.ok());
  EXPECT_EQ(bind.value().elements.at(1).text, "127.0.0.1 -::1");
  ASSERT_EQ(root_.redis_runs().size(), 1u);
  EXPECT_NE(out_.str().find("Redis started..."), std::string::npos);
  // Executable bits were added where missing, nothing made writable.
  EXPECT_EQ(fs::status("lib/redis/src/redis-server").permissions() & fs::perms::others_write, fs::perms::none);
  (void)rdb.command({"SHUTDOWN", "NOSAVE"});
}

TEST_F(RedisBringUpTest, ReusesAServerThatAnswers) {
  TestSupport::RedisServer server;
  port_ = std::to_string(server.port());
  root_.add_redis_wrapper();
  TestSupport::ManualClock clock;
  auto local = setupRedis(context(clock));
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_FALSE(local.value().started_here);
  EXPECT_TRUE(root_.redis_runs().empty());
  EXPECT_EQ(server.command({"GET", "agentVersion"}), "1.5.2");
  EXPECT_NE(out_.str().find("Redis already installed"), std::string::npos);
  // Not this root's: the console says which server the agent shares.
  const std::string used = "[*] The agent uses the Redis server already answering on localhost:" + port_ +
                           ", which it did not start: it leaves it running when it stops\n";
  EXPECT_NE(out_.str().find(used), std::string::npos) << out_.str();
  EXPECT_NE(root_.launcher_log().find(used.substr(4)), std::string::npos);
}

// A program on the port that answers, but not in Redis's protocol (an HTTP
// server, say): no server is started there, and one line names the port
// and why, with its words apart.
TEST_F(RedisBringUpTest, APortTakenByAProgramThatSpeaksNoRedisIsNamed) {
  TestSupport::FakeRedis web([](const std::vector<std::string>&) { return std::string("<html>busy</html>\r\n"); });
  port_ = std::to_string(web.port());
  root_.add_redis_wrapper();
  TestSupport::ManualClock clock;
  auto local = setupRedis(context(clock));
  ASSERT_FALSE(local.ok());
  const std::string line = "[!] Port " + port_ + " on localhost is taken by a program that does not speak Redis (";
  EXPECT_EQ(out_.str().find(line), 0u) << out_.str();
  EXPECT_NE(out_.str().find("): free the port, or give the agent another one with -redis <port>\n"),
            std::string::npos)
      << out_.str();
  EXPECT_NE(local.error().text.find("does not speak Redis"), std::string::npos);
  EXPECT_TRUE(root_.redis_runs().empty()) << "a server was started on a taken port";
  EXPECT_EQ(root_.launcher_log().find("bytesetupRedis"), std::string::npos);
}

// A launcher killed with SIGKILL leaves its server running (it daemonised),
// and no later stop shut it down: a later bring-up in the same root takes
// that server as its own, and only that one. Pids are reused, and the pid
// file is a file: a pid of another program, a server working elsewhere
// (another root's, with the same program), a pid file of a server on another
// port or one reached through a link prove nothing.
TEST_F(RedisBringUpTest, AServerThisRootStartedIsTakenAsItsOwnOnlyWhenProven) {
  root_.add_redis_links();
  // Something planted at the pid file's name is not written through.
  fs::create_symlink(root_.path("config/planted"), root_.path(kRedisPidPath));
  auto first = on_own_port([&] { return setupRedis(context(Support::real_sleeper())); });
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_TRUE(first.value().started_here);
  EXPECT_FALSE(fs::exists(root_.path("config/planted")));
  ASSERT_FALSE(fs::is_symlink(root_.path(kRedisPidPath)));
  const std::string pid_text = root_.read(kRedisPidPath);
  const pid_t server_pid = static_cast<pid_t>(std::stol(pid_text));

  {
    TestSupport::ManualClock clock;
    auto again = setupRedis(context(clock));
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_TRUE(again.value().started_here) << "the server this root started was not taken as its own";
    EXPECT_NE(root_.launcher_log().find("The Redis server (pid " + std::to_string(server_pid) +
                                        ") was started by an earlier run in this root"),
              std::string::npos);
  }

  TestSupport::RedisServer foreign;  // the same program, working in a folder of its own
  struct Case {
    const char* name;
    std::string pid_file;
    std::string port;
    bool link = false;
  } cases[] = {
      {"a pid of another program", std::to_string(::getpid()) + "\n", port_},
      {"a pid that is no process", "2147483646\n", port_},
      {"a server working in another folder", std::to_string(foreign.pid()) + "\n", std::to_string(foreign.port())},
      {"this root's server, another server on the port", pid_text, std::to_string(foreign.port())},
      {"not a pid", "x\n", port_},
      {"a pid file reached through a link", pid_text, port_, true},
  };
  const std::string own_port = port_;
  for (const auto& c : cases) {
    fs::remove(root_.path(kRedisPidPath));
    if (c.link) {
      root_.write("config/pid", c.pid_file);
      fs::create_symlink(root_.path("config/pid"), root_.path(kRedisPidPath));
    } else {
      root_.write(kRedisPidPath, c.pid_file);
    }
    port_ = c.port;
    TestSupport::ManualClock clock;
    auto found = setupRedis(context(clock));
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().text;
    EXPECT_FALSE(found.value().started_here) << c.name;
  }
  port_ = own_port;
  fs::remove(root_.path(kRedisPidPath));
  root_.write(kRedisPidPath, pid_text);
  (void)first.value().rdb.command({"SHUTDOWN", "NOSAVE"});
}

TEST_F(RedisBringUpTest, AServerThatNeverListensIsAStartUpFailureOnceTheWaitIsOver) {
  root_.add_silent_redis_stub();
  TestSupport::ManualClock clock;
  auto ctx = context(clock, &clock);
  ctx.ready_wait = std::chrono::seconds(5);
  auto local = setupRedis(ctx);
  EXPECT_FALSE(local.ok());
  EXPECT_EQ(paused(clock), std::chrono::seconds(5));
  EXPECT_NE(root_.launcher_log().find("setupRedis"), std::string::npos);
}

// A server binds its port after it has daemonised and answers LOADING while
// it reads its saved file: both are "not yet". A server reached at the
// first PING is not started; this one answers LOADING there, so it is.
TEST_F(RedisBringUpTest, AServerStillLoadingIsWaitedFor) {
  root_.add_silent_redis_stub();
  int loading = 4;
  TestSupport::FakeRedis server(
      [&](const std::vector<std::string>& command) -> std::string {
        if (loading > 0) {
          --loading;
          return "-LOADING Redis is loading the dataset in memory\r\n";
        }
        return command.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n";
      });
  port_ = std::to_string(server.port());
  TestSupport::ManualClock clock;
  auto local = setupRedis(context(clock, &clock));
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_TRUE(local.value().started_here);
  // The first PING and two LOADING replies of the wait, each followed by a pause.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, kRedisReadyPoll));
  auto commands = server.commands();
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 5),
            (std::vector<std::string>{"PING", "PING", "PING", "PING", "PING"}));
}

TEST_F(RedisBringUpTest, AnotherErrorReplyEndsTheWaitAtOnce) {
  root_.add_silent_redis_stub();
  TestSupport::FakeRedis server([](const std::vector<std::string>&) { return std::string("-NOAUTH Authentication required.\r\n"); });
  port_ = std::to_string(server.port());
  TestSupport::ManualClock clock;
  auto local = setupRedis(context(clock, &clock));
  ASSERT_FALSE(local.ok());
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_NE(root_.launcher_log().find("NOAUTH Authentication required. (setupRedis)"), std::string::npos);
}

TEST(RedisWaitSetting, WholeSecondsWithinBounds) {
  EXPECT_EQ(parse_redis_wait("30").value(), std::chrono::seconds(30));
  EXPECT_EQ(parse_redis_wait("1").value(), std::chrono::seconds(1));
  EXPECT_EQ(parse_redis_wait("600").value(), std::chrono::seconds(600));
  for (const char* bad : {"0", "601", "-5", "2.5", "", "30s", "99999999999999999999"}) {
    auto w = parse_redis_wait(bad);
    ASSERT_FALSE(w.ok()) << bad;
    EXPECT_NE(w.error().text.find("-redis.wait must be a whole number of seconds from 1 to 600"), std::string::npos);
  }
}

TEST_F(RedisBringUpTest, ConfigurationFileIsTheOnlyArgument) {
  root_.add_silent_redis_stub();
  root_.write("lib/redis/src/redis.conf", "port 1\n");
  goRedisServer(kRedisServerPath, port_, log_, waiters_);
  EXPECT_TRUE(TestSupport::wait_for([&] { return !root_.redis_runs().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(root_.redis_runs(), std::vector<std::vector<std::string>>{{"lib/redis/src/redis.conf"}});
}

TEST_F(RedisBringUpTest, AServerThatStaysInTheForegroundIsPingedAfterTheSecond) {
  root_.add_redis_wrapper();
  bool returned = true;
  // A server in the foreground is a child of the task that started it and
  // ends with that task: each bring-up's task lives until the test is done.
  std::latch done(1);
  std::vector<std::jthread> tasks;
  struct Release {
    std::latch& done;
    ~Release() { done.count_down(); }
  } release{done};  // before the tasks are joined, however the test ends
  auto local = on_own_port([&] {
    root_.write("lib/redis/src/redis.conf", "port " + port_ + "\nbind 127.0.0.1\ndaemonize no\nlogfile " +
                                                kRedisLogPath + "\n");
    auto result = std::make_shared<std::promise<Support::Result<LocalRedis>>>();
    auto setup = result->get_future();
    tasks.emplace_back([this, result, &done] {
      result->set_value(setupRedis(context(Support::real_sleeper())));
      done.wait();
    });
    returned = setup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) root_.stop_redis();  // a bring-up that waits for the server comes back now
    return setup.get();
  });
  ASSERT_TRUE(returned) << "the bring-up waited for the end of a server that does not daemonise";
  ASSERT_TRUE(local.ok()) << local.error().text;
  EXPECT_EQ(local.value().rdb.get("agentVersion").value_or(""), "1.5.2");
  (void)local.value().rdb.command({"SHUTDOWN", "NOSAVE"});
  root_.stop_redis();
}

TEST_F(RedisBringUpTest, BuildsFromTheSourceArchive) {
  // A fake source tree whose Makefile "builds" two programs.
  TestSupport::TempDir src;
  src.write("redis-stable/src/Makefile",
            "all:\n\tprintf '#!/bin/sh\\necho server\\n' > redis-server\n"
            "\tprintf '#!/bin/sh\\necho cli\\n' > redis-cli\n");
  fs::create_directories("lib/redis/src/redis-src");
  SpawnRequest tar;
  tar.program = "tar";
  tar.args = {"-czf", (root_.root() / "lib/redis/src/redis-src/redis-stable.tar.gz").string(), "-C",
              src.path().string(), "redis-stable"};
  auto packed = run_and_wait(tar, true);
  ASSERT_TRUE(packed.ok() && ended_well(packed.value().status));

  // The installed root links the server to the system's program: the build
  // replaces the link and leaves the system's program as it was.
  TestSupport::TempDir system;
  auto system_server = system.write("redis-server", "the system's server");
  fs::create_symlink(system_server, "lib/redis/src/redis-server");

  build_redis_from_source(RedisSourcePaths{}, true, log_);
  EXPECT_EQ(system.read("redis-server"), "the system's server");
  EXPECT_FALSE(fs::is_symlink("lib/redis/src/redis-server"));
  EXPECT_EQ(fs::status("lib/redis/src/redis-server").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  EXPECT_EQ(root_.read("lib/redis/src/redis-server"), "#!/bin/sh\necho server\n");
  EXPECT_EQ(root_.read("lib/redis/src/redis-cli"), "#!/bin/sh\necho cli\n");
  std::set<std::string> left;  // no temporary file stays behind, and the sources are gone
  for (const auto& entry : fs::directory_iterator("lib/redis/src")) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"redis-cli", "redis-server"}));
  std::string log = root_.launcher_log();
  EXPECT_NE(log.find("[-] Setting Up Environment"), std::string::npos);
  EXPECT_NE(log.find(" -> Successfully completed the process of Clean up "), std::string::npos);
  EXPECT_EQ(log.find(" -> Error log - "), std::string::npos);
  EXPECT_NE(log.find("[-] Done Setting Up Environment"), std::string::npos);
}

TEST_F(RedisBringUpTest, SourceBuildGoesOnPastFailedSteps) {
  build_redis_from_source(RedisSourcePaths{}, true, log_);
  std::string log = root_.launcher_log();
  EXPECT_NE(log.find(" -> Error log - failed to extract Redis archive: "), std::string::npos);
  EXPECT_NE(log.find(" -> Error log - failed to build Redis binaries"), std::string::npos);
  EXPECT_NE(log.find(" -> Error log - Error: failed to open source file: "), std::string::npos);
  EXPECT_NE(log.find("[-] Done Setting Up Environment"), std::string::npos);
}

}  // namespace
}  // namespace launcher
