#pragma once
// A stand-in for a Redis server on 127.0.0.1: it answers every command with
// the reply a rule gives for it, so a test can play a server that is still
// loading its saved file (-LOADING ...), one that refuses (-NOAUTH ...), or
// one that answers only after a while. Commands are told apart by their
// RESP arrays; the rule sees each command's words.
//
// The listener goes with close(): connections are refused from then on, and
// a real server may bind the port.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class FakeRedis {
 public:
  // The reply as RESP ("+PONG\r\n", "-LOADING Redis is loading\r\n").
  using Rule = std::function<std::string(const std::vector<std::string>& command)>;

  // Listens on `port` (0: a free one). Throws when it cannot.
  explicit FakeRedis(Rule rule, int port = 0);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  int port() const { return port_; }
  // Stops listening and drops every connection.
  void close();
  // Every command received so far, by its first word.
  std::vector<std::string> commands() const;

 private:
  void serve(std::stop_token stop);
  void answer(int fd, std::string& pending);

  Rule rule_;
  int port_ = 0;
  int listener_ = -1;
  mutable std::mutex mutex_;  // guards commands_
  std::vector<std::string> commands_;
  std::jthread thread_;
};

// "-LOADING Redis is loading the dataset in memory\r\n" for every command
// until `until` has passed since the rule was made, then what `then` gives.
FakeRedis::Rule loading_for(std::chrono::milliseconds until, FakeRedis::Rule then);

}  // namespace TestSupport
