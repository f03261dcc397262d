// The stand-ins of the outside programs, run as the launcher runs them.

#include <gtest/gtest.h>
#include <signal.h>

#include "SafeRedis_Core/RedisClient.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

TEST(ExporterStandIn, WritesEveryMessageOfBothChannelsOneALine) {
  TestSupport::RedisServer server;
  TestSupport::TempDir root;
  TestSupport::ProgramRunner::Options o;
  o.args = {"-QVX_API_KEY", "k", "-redis=" + server.address(), "-crypto", "QUORVEX_580"};
  o.cwd = root.path();
  TestSupport::ProgramRunner exporter(QVX_BINARY_DIR "/stand-ins/Exporter", o);
  ASSERT_TRUE(server.wait_for_subscribers("APM_SYNC_JSON"));
  ASSERT_TRUE(server.wait_for_subscribers("APM_ASYNC_JSON"));

  server.command({"PUBLISH", "APM_SYNC_JSON", "{\"feed\":1}"});
  server.command({"PUBLISH", "APM_ASYNC_JSON", "two\nlines"});
  server.command({"PUBLISH", "Other", "not relayed"});
  server.command({"PUBLISH", "APM_SYNC_JSON", "{\"feed\":2}"});
  const std::string expected =
      "APM_SYNC_JSON {\"feed\":1}\nAPM_ASYNC_JSON two\\nlines\nAPM_SYNC_JSON {\"feed\":2}\n";
  EXPECT_TRUE(TestSupport::wait_for([&] { return root.read("data/Exporter/messages.log") == expected; }, 20s))
      << root.read("data/Exporter/messages.log");

  // It survives a server restart and subscribes again.
  server.restart();
  ASSERT_TRUE(server.wait_for_subscribers("APM_SYNC_JSON"));
  server.command({"PUBLISH", "APM_SYNC_JSON", "after"});
  EXPECT_TRUE(TestSupport::wait_for(
      [&] { return root.read("data/Exporter/messages.log").find("APM_SYNC_JSON after\n") != std::string::npos; },
      20s));
}

TEST(WatcherStandIn, StaysAliveUntilKilled) {
  TestSupport::ProgramRunner::Options o;
  o.args = {"-security", "-crypto", "QUORVEX_580"};
  TestSupport::ProgramRunner watcher(QVX_BINARY_DIR "/stand-ins/Watcher", o);
  EXPECT_FALSE(watcher.wait_exit(500ms).has_value());
  watcher.signal(SIGKILL);
  auto status = watcher.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
}

}  // namespace
