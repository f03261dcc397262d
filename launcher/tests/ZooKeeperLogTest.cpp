// The bound on the ZooKeeper client library's own log lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZooKeeperLog.h"
#include "support/ManualClock.h"

namespace launcher {
namespace {

// The bound: kClientLogLinesPerWindow lines a window, the rest counted and
// reported when the next window opens; long lines cut, control characters
// escaped.
TEST(ZooKeeperLog, AtMostAWindowsWorthOfLinesEachCutAndEscaped) {
  TestSupport::ManualClock clock;
  std::vector<std::string> logged;
  ClientLogRelay relay([&](const std::string& line) { logged.push_back(line); }, clock);
  const std::string stamp = "2024-05-01 10:00:00,123:4242(0x7f00aa):";
  relay.line(stamp + "ZOO_ERROR@handle_socket_error_msg@1287: Socket [127.0.0.1:1] refused\nforged line");
  relay.line("no level word " + std::string(2 * kClientLogLineBytes, 'x'));
  for (int i = 0; i < 1000; ++i) relay.line(stamp + "ZOO_WARN@zookeeper_interest@1773: Exceeded deadline");
  ASSERT_EQ(logged.size(), kClientLogLinesPerWindow);
  EXPECT_EQ(logged[0],
            "ZooKeeper client: ZOO_ERROR@handle_socket_error_msg@1287: Socket [127.0.0.1:1] refused\\nforged line");
  EXPECT_EQ(logged[1], "ZooKeeper client: no level word " + std::string(kClientLogLineBytes - 14, 'x') + "...");
  EXPECT_EQ(logged.back(), "ZooKeeper client: ZOO_WARN@zookeeper_interest@1773: Exceeded deadline");

  clock.advance(kClientLogWindow);
  relay.line(stamp + "ZOO_ERROR@x@1: again");
  ASSERT_EQ(logged.size(), kClientLogLinesPerWindow + 2);
  EXPECT_EQ(logged[kClientLogLinesPerWindow],
            "ZooKeeper client: " + std::to_string(1002 - kClientLogLinesPerWindow) +
                " more lines not logged (at most " + std::to_string(kClientLogLinesPerWindow) + " every " +
                std::to_string(kClientLogWindow.count()) + " minutes)");
  EXPECT_EQ(logged.back(), "ZooKeeper client: ZOO_ERROR@x@1: again");
}

}  // namespace
}  // namespace launcher
