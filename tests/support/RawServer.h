#pragma once
// A server of the test's own on 127.0.0.1 that speaks no protocol by
// itself: each connection it accepts is handed, on a thread of its own, to
// the test's function, which reads and writes the socket as the server it
// plays would (one that trickles its replies a byte at a time, one that
// reads what it is sent slowly, one that answers with far too much).
//
// A handler leaves its socket open: the server closes it at the end.
//
// Destroying it stops the handlers: their stop token is requested and their
// sockets are shut down, so a blocked read or write returns; then they are
// joined.

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

class RawServer {
 public:
  using Handler = std::function<void(int fd, std::stop_token stop)>;

  // Listens on a free port. Throws when it cannot.
  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  // Connections accepted so far.
  int accepted() const;

 private:
  void accept_loop(std::stop_token stop);

  Handler handler_;
  int port_ = 0;
  int listener_ = -1;
  mutable std::mutex mutex_;  // guards fds_, handlers_
  std::vector<int> fds_;
  std::vector<std::jthread> handlers_;
  std::jthread acceptor_;
};

// Helpers for handlers. Each returns early, with false, once `stop` is
// requested or the peer has gone.

// Reads until one whole command of RESP (an array of bulk strings) has
// come, and gives its words; false when none came whole.
bool read_command(int fd, std::stop_token stop, std::vector<std::string>& words, std::string& pending);

// Sends `bytes` one at a time, `pause` apart.
bool trickle(int fd, std::stop_token stop, const std::string& bytes, std::chrono::milliseconds pause);

// Sends `bytes` whole.
bool send_all(int fd, const std::string& bytes);

}  // namespace TestSupport
