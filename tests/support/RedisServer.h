#pragma once
// A real redis-server for a test: started on 127.0.0.1 with no persistence
// ("--save ''", "--appendonly no") in a temporary directory of its own, and
// stopped (and waited for) by the destructor. It dies with the test process
// too (parent-death signal), so no server outlives a crashed test.
//
// By default it takes a free port. RedisServer(RedisServer::kBusPort) runs it
// on the fixed bus address 127.0.0.1:5005 instead; tests that do so must take
// the ctest RESOURCE_LOCK "redis5005" (in tests/integration: name the file
// *5005Test.cpp; elsewhere pass LOCK redis5005 to qvx_add_tests).
//
// The fixture only ever talks to its own server: start() fails when another
// process already serves the port (it is never used, nor shut down), and
// stopping signals the server's process, not whatever answers on the port.
//
// Failures to start or stop throw std::runtime_error, which fails the test.
// Create it on the test's main thread (the parent-death signal follows the
// thread that started the server).

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

class TempDir;

class RedisServer {
 public:
  static constexpr int kBusPort = 5005;

  // `port` 0: a free port chosen at start; otherwise that port.
  explicit RedisServer(int port = 0);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  bool running() const { return pid_ > 0; }
  // The server's process id while it runs (-1 otherwise), for signalling it.
  pid_t pid() const { return pid_; }

  // Stops the server (SIGTERM, else SIGKILL; always waited for) and starts
  // it again on the same port, empty.
  void restart();
  // Ends the server at once with SIGKILL (clients see a dropped connection).
  void kill();
  // Stops the server cleanly; start() brings it back on the same port (and
  // throws when that port was taken meanwhile).
  void stop();
  void start();

  // Runs one command on a fresh connection of its own (hiredis directly, not
  // the code under test). Replies as text: a string or status as it is, an
  // integer in decimal, nil as "(nil)", an error reply as "(error) <text>",
  // an array as its elements joined by "\n". Throws when the server cannot
  // be reached.
  std::string command(const std::vector<std::string>& argv) const;
  // The elements of an array reply (empty for anything else).
  std::vector<std::string> command_list(const std::vector<std::string>& argv) const;
  // KEYS *, sorted bytewise.
  std::vector<std::string> keys() const;
  // Number of subscribers of a channel (PUBSUB NUMSUB).
  long long subscribers(const std::string& channel) const;
  // Waits (bounded) until `channel` has at least `count` subscribers.
  bool wait_for_subscribers(const std::string& channel, long long count = 1,
                            int timeout_ms = 20000) const;

 private:
  bool launch();  // one attempt; false when the process ended early

  int port_ = 0;
  bool fixed_port_ = false;
  bool started_ = false;  // the port is ours for good once a start succeeded
  pid_t pid_ = -1;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace TestSupport
