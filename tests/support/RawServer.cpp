/*
 * Accepts loopback connections on one thread and runs the handler for each on a further thread.
 * Accepted descriptors stay in fds_ until destruction, which stops the acceptor first, then wakes
 * and joins the handlers, and closes the sockets last. The free functions are for use inside
 * handlers: they read a command from, or write bytes to, the descriptor a handler was given.
 */
#include "support/RawServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace TestSupport {

namespace raw_server {

// One RESP array of bulk strings from the front of `data`: its words, and
// the bytes it took (0 while incomplete or not such an array).
std::size_t parse_array(const std::string& data, std::vector<std::string>& words) {
  // For "*1\r\n$4\r\nPING\r\n" the count is 1 and the first item starts at 4; its length 4 puts
  // the word at 8, and skipping the word and its line end returns 14. A return of 0 can leave
  // `words` partly filled; the next call starts afresh.
  words.clear();
  if (data.empty() || data[0] != '*') return 0;
  auto nl = data.find("\r\n");
  if (nl == std::string::npos) return 0;
  const long count = std::stol(data.substr(1, nl - 1));
  std::size_t at = nl + 2;
  for (long i = 0; i < count; ++i) {
    auto line_end = data.find("\r\n", at);
    if (line_end == std::string::npos || data[at] != '$') return 0;
    const std::size_t len = std::stoul(data.substr(at + 1, line_end - at - 1));
    at = line_end + 2;
    if (data.size() < at + len + 2) return 0;
    words.push_back(data.substr(at, len));
    at += len + 2;
  }
  return at;
}

// Waits up to 50 ms for `events`; true when ready.
bool ready(int fd, short events) {
  pollfd p{fd, events, 0};
  // The short wait bounds how long a calling loop goes without looking at its stop token. A
  // hang-up or error also counts as ready, and the caller's next socket call then reports it.
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace raw_server

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which getsockname() reads back below.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("RawServer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
}

RawServer::~RawServer() {
  acceptor_.request_stop();
  // Joined before mutex_ is taken, since the acceptor locks it too; from here on no connection or
  // handler can be added.
  acceptor_.join();
  std::vector<std::jthread> handlers;
  {
    std::lock_guard lock(mutex_);
    for (auto& h : handlers_) h.request_stop();
    // Shutdown wakes a blocked handler but keeps the descriptor number in use. Closing waits until
    // after the join, so no handler can touch a number that has been given out again.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so that the join happens without the lock; a handler that calls accepted() would
    // otherwise never finish.
    handlers.swap(handlers_);
  }
  handlers.clear();  // joins
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

std::string RawServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

int RawServer::accepted() const {
  std::lock_guard lock(mutex_);
  // Descriptors are not removed when a connection ends, so this counts ended connections too.
  return static_cast<int>(fds_.size());
}

void RawServer::accept_loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!raw_server::ready(listener_, POLLIN)) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    handlers_.emplace_back([this, fd](std::stop_token s) { handler_(fd, s); });
  }
}

bool read_command(int fd, std::stop_token stop, std::vector<std::string>& words, std::string& pending) {
  while (!stop.stop_requested()) {
    // Bytes already received are tried first, because one recv() may bring several commands. The
    // caller must pass the same `pending` for the whole connection, or the start of the next
    // command is lost.
    if (std::size_t used = raw_server::parse_array(pending, words)) {
      pending.erase(0, used);
      return true;
    }
    if (!raw_server::ready(fd, POLLIN)) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

bool trickle(int fd, std::stop_token stop, const std::string& bytes, std::chrono::milliseconds pause) {
  for (char c : bytes) {
    if (stop.stop_requested() || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    // The pause is the server's pace, cut short by the stop.
    const auto until = std::chrono::steady_clock::now() + pause;
    // Sleeps in slices of at most 20 ms, so a long pause still notices a stop soon.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
  }
  return !stop.stop_requested();
}

bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // A send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a vanished peer into an error return instead of a SIGPIPE that would end the test.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace TestSupport
