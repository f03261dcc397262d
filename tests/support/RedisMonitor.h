#pragma once
// Watches every command a redis-server runs (MONITOR on a connection of its
// own, through hiredis directly, not the code under test), for tests that
// check what reached the server, from which connection and in which order.

#include <optional>
#include <string>
#include <vector>

struct redisContext;

namespace TestSupport {

class RedisMonitor {
 public:
  struct Command {
    std::string client;              // "127.0.0.1:<port>" of the connection that sent it
    std::vector<std::string> argv;   // bytes as sent (the server's escapes undone)
  };

  // Connects to 127.0.0.1:`port` and starts watching; throws
  // std::runtime_error when it cannot.
  explicit RedisMonitor(int port);
  ~RedisMonitor();
  RedisMonitor(const RedisMonitor&) = delete;
  RedisMonitor& operator=(const RedisMonitor&) = delete;

  // The next command the server ran, waiting at most `timeout_ms`; nothing
  // when none came (the monitor is then unusable).
  std::optional<Command> next(int timeout_ms = 10000);

 private:
  redisContext* context_ = nullptr;
};

}  // namespace TestSupport
