// The stand-ins of the outside programs, run as the launcher runs them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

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
  // Each channel has a subscription of its own, so the order holds within a
  // channel; lines of the two channels may interleave either way.
  auto lines_of = [&](const std::string& channel) {
    std::vector<std::string> out;
    std::istringstream in(root.read("data/Exporter/messages.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(channel + " ", 0) == 0) out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> sync = {"APM_SYNC_JSON {\"feed\":1}", "APM_SYNC_JSON {\"feed\":2}"};
  const std::vector<std::string> async = {"APM_ASYNC_JSON two\\nlines"};
  EXPECT_TRUE(TestSupport::wait_for([&] { return lines_of("APM_SYNC_JSON") == sync && lines_of("APM_ASYNC_JSON") == async; },
                                    20s))
      << root.read("data/Exporter/messages.log");
  std::string all = root.read("data/Exporter/messages.log");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;  // one line each, "Other" not relayed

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
