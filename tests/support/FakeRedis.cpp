/*
 * Plays a Redis server with one thread that polls the listener and the clients, gathers each
 * client's bytes until a whole command is there, and sends back what the rule returns for it. The
 * constructor binds the listener before it starts that thread, so a client may connect as soon as
 * the object exists. The command record is shared with the test's threads under the mutex, while
 * the client list and its buffers belong to serve() alone.
 */
#include "support/FakeRedis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace TestSupport {
namespace {

// One RESP array of bulk strings from the front of `data`: its words, and
// how many bytes it took (0 while incomplete).
std::size_t parse_command(const std::string& data, std::vector<std::string>& words) {
  words.clear();
  if (data.empty() || data[0] != '*') {
    // An inline command: one line of words.
    auto nl = data.find("\r\n");
    if (nl == std::string::npos) return 0;
    std::string line = data.substr(0, nl);
    for (std::size_t at = 0; at < line.size();) {
      auto blank = line.find(' ', at);
      if (blank == std::string::npos) blank = line.size();
      if (blank > at) words.push_back(line.substr(at, blank - at));
      at = blank + 1;
    }
    return nl + 2;
  }
  auto nl = data.find("\r\n");
  if (nl == std::string::npos) return 0;
  int count = std::stoi(data.substr(1, nl - 1));
  std::size_t at = nl + 2;
  for (int i = 0; i < count; ++i) {
    auto line_end = data.find("\r\n", at);
    if (line_end == std::string::npos || data[at] != '$') return 0;
    std::size_t len = std::stoul(data.substr(at + 1, line_end - at - 1));
    at = line_end + 2;
    // The word and its closing \r\n must both have arrived. In "*1\r\n$4\r\nPING\r\n" the word
    // starts at 8, so 8 + 4 + 2 = 14 bytes are needed, which is also the count returned.
    if (data.size() < at + len + 2) return 0;
    words.push_back(data.substr(at, len));
    at += len + 2;
  }
  return at;
}

}  // namespace

FakeRedis::FakeRedis(Rule rule, int port) : rule_(std::move(rule)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("FakeRedis: cannot listen on port " + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

FakeRedis::~FakeRedis() { close(); }

void FakeRedis::close() {
  // The thread is joined before the listener is closed because serve() polls that descriptor until
  // it ends. A second call finds nothing to join or close, so the destructor may follow an
  // explicit close().
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

std::vector<std::string> FakeRedis::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeRedis::answer(int fd, std::string& pending) {
  std::vector<std::string> words;
  // One read may bring several commands or part of one: whole ones are answered in order, and the
  // rest waits in `pending` for more bytes.
  while (std::size_t used = parse_command(pending, words)) {
    pending.erase(0, used);
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(words.empty() ? "" : words[0]);
    }
    // The rule runs outside the lock, so commands() does not wait for a slow one. It does run on
    // the server's only thread, so it holds up the other clients and close().
    std::string reply = rule_(words);
    for (std::size_t sent = 0; sent < reply.size();) {
      // With MSG_NOSIGNAL a client that has gone away makes send() fail instead of raising SIGPIPE
      // in the test process.
      ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
}

void FakeRedis::serve(std::stop_token stop) {
  std::vector<int> clients;
  std::vector<std::string> pending;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    // The 50 ms limit lets the loop notice a stop request while no client sends anything.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    // The clients polled; one accepted below is read at the next round.
    const std::size_t polled = clients.size();
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        clients.push_back(c);
        pending.emplace_back();
      }
    }
    // Going backwards keeps the indexes still to be visited valid when a client is erased. Entry i
    // + 1 belongs to client i, since entry 0 is the listener.
    for (std::size_t i = polled; i-- > 0;) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(clients[i], buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(clients[i]);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      pending[i].append(buf, static_cast<std::size_t>(n));
      answer(clients[i], pending[i]);
    }
  }
  for (int c : clients) ::close(c);
}

FakeRedis::Rule loading_for(std::chrono::milliseconds until, FakeRedis::Rule then) {
  const auto end = std::chrono::steady_clock::now() + until;
  return [end, then = std::move(then)](const std::vector<std::string>& command) {
    if (std::chrono::steady_clock::now() < end) return std::string("-LOADING Redis is loading the dataset in memory\r\n");
    return then(command);
  };
}

}  // namespace TestSupport
