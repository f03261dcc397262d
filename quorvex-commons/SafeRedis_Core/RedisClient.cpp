#include "SafeRedis_Core/RedisClient.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "SafeRedis_Core/ReplyScanner.h"

namespace SafeRedis {

bool server_not_ready(const std::string& reply_text) {
  for (const char* code : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN"}) {
    const std::string c(code);
    if (reply_text.compare(0, c.size(), c) == 0 &&
        (reply_text.size() == c.size() || reply_text[c.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

namespace {

using Support::Error;
using Support::Result;
using Support::Status;

// The error of an error reply: Refused, unless the server only cannot
// answer yet (then Failure, as for a connection that is not there).
Error refusal(const std::string& address, const std::string& reply_text) {
  Error e = Error::failure("redis " + address + ": " + reply_text);
  if (!server_not_ready(reply_text)) e.kind = Error::Kind::Refused;
  return e;
}

struct Endpoint {
  std::string host;
  int port = 0;
};

Result<Endpoint> parse_address(const std::string& address) {
  auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return Error::failure("invalid Redis address \"" + address + "\" (want host:port)");
  }
  Endpoint e;
  e.host = address.substr(0, colon);
  long port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) {
      return Error::failure("invalid Redis address \"" + address + "\" (bad port)");
    }
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) {
    return Error::failure("invalid Redis address \"" + address + "\" (bad port)");
  }
  e.port = static_cast<int>(port);
  return e;
}

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  if (d.count() > 0) {
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  }
  return tv;
}

bool set_socket_timeout(int fd, int option, std::chrono::milliseconds d) {
  timeval tv = to_timeval(d);  // zero: no time-out
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Turns on TCP keep-alive with the probing of kSubscriptionKeepAlive.
// hiredis' own call probes only after 15 s of silence; the timing is then
// set on the socket directly.
bool enable_keep_alive(redisContext* c) {
  if (redisEnableKeepAlive(c) != REDIS_OK) return false;
  const int idle = static_cast<int>(kSubscriptionKeepAlive.count());
  const int interval = std::max(1, idle / 3);
  const int probes = 3;
  return setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(c->fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

// hiredis writes with write(2); a peer that went away would raise SIGPIPE
// and end the whole program without a word. Ignore it (when nobody installed
// a handler) so the write fails with EPIPE and surfaces as an error.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::Error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::Nil;
      break;
  }
  return out;
}

// Converts a hiredis reply and frees it.
RedisReply take_reply(void* raw) {
  auto* reply = static_cast<redisReply*>(raw);
  RedisReply out = convert(reply);
  freeReplyObject(reply);
  return out;
}

bool is_subscribe_mode_command(const std::string& name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper == "SUBSCRIBE" || upper == "PSUBSCRIBE" || upper == "SSUBSCRIBE" ||
         upper == "MONITOR";
}

}  // namespace

// Named, not anonymous: the client's and the subscription's shared states
// hold one, and a type of this library's headers may not have a member of a
// file-local type (-Wsubobject-linkage, which a unity batch reports).
namespace wire {

using SteadyClock = std::chrono::steady_clock;
// When a part of an exchange must be over: a steady time, or never.
using End = std::optional<SteadyClock::time_point>;

End earliest(End a, End b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// `d` from now; zero or less: never.
End end_after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return SteadyClock::now() + d;
}

// What is left until `end`, in whole milliseconds rounded up (0: over).
long long left_ms(SteadyClock::time_point end) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
  return std::max<long long>(0, left.count());
}

// The bounds of one exchange: commands sent, then their replies read.
struct Exchange {
  End deadline;                                // the caller's, over all of it
  std::chrono::milliseconds write_timeout{0};  // sending every command (0: none)
  std::chrono::milliseconds read_timeout{0};   // every reply, from the sending's end
  ReplyBound bound;                            // of each reply
};

// One hiredis connection. Not thread-safe: its owner holds a mutex.
//
// The commands' own exchanges do their reads and writes here, without
// blocking and without hiredis' buffered I/O: each wait is a poll for what
// is left of the exchange's bound, recomputed before it, so a server that
// trickles a byte at a time cannot stretch a command past its bound (a
// socket's time-out is renewed by every byte). hiredis connects and parses;
// what it parses has been through the scanner first.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { drop(); }

  bool open() const { return ctx_ != nullptr; }

  redisContext* ctx() const { return ctx_; }

  void drop() {
    if (ctx_) redisFree(ctx_);
    ctx_ = nullptr;
    scanner_.reset();
  }

  // The length of the string whose announcement failed the last run, or 0.
  std::uint64_t refused_length() const { return refused_length_; }

  // Dials `address` and prepares the connection (AUTH, SELECT, time-outs),
  // within the dial time-out and `x`'s deadline; AUTH and SELECT within `x`.
  // `socket_read_timeout` is left on the socket for the reads a
  // subscription does with hiredis (zero: none).
  Status dial(const std::string& address, const RedisOptions& o, std::chrono::milliseconds socket_read_timeout,
              const Exchange& x) {
    drop();
    auto ep = parse_address(address);
    if (!ep) return ep.error();
    ignore_sigpipe_once();
    const End end = earliest(x.deadline, end_after(o.dial_timeout));
    redisContext* c = nullptr;
    if (end) {
      const long long ms = left_ms(*end);
      if (ms <= 0) return timed_out(address);
      c = redisConnectWithTimeout(ep.value().host.c_str(), ep.value().port,
                                  to_timeval(std::chrono::milliseconds(ms)));
    } else {
      c = redisConnect(ep.value().host.c_str(), ep.value().port);
    }
    if (c == nullptr) return Error::failure("redis " + address + ": cannot allocate a connection");
    if (c->err) {
      std::string text = "redis " + address + ": dial: " + c->errstr;
      redisFree(c);
      return Error::failure(text);
    }
    ctx_ = c;
    // The dial may have left its own time-out on the socket; apply ours.
    if (!set_socket_timeout(c->fd, SO_RCVTIMEO, socket_read_timeout) ||
        !set_socket_timeout(c->fd, SO_SNDTIMEO, o.write_timeout)) {
      std::string text = "redis " + address + ": cannot set time-outs: " + std::strerror(errno);
      drop();
      return Error::failure(text);
    }
    Exchange setup = x;
    setup.bound = kShortReply;
    if (!o.password.empty()) {
      auto r = o.username.empty() ? run({"AUTH", o.password}, address, setup)
                                  : run({"AUTH", o.username, o.password}, address, setup);
      if (!r) return r.error();
      if (r.value().is_error()) {
        drop();
        return refusal(address, "AUTH: " + r.value().text);
      }
    }
    if (o.db != 0) {
      auto r = run({"SELECT", std::to_string(o.db)}, address, setup);
      if (!r) return r.error();
      if (r.value().is_error()) {
        drop();
        return refusal(address, "SELECT: " + r.value().text);
      }
    }
    return Status::success();
  }

  // The error of the context after a failed hiredis call; drops the
  // connection.
  Error fail(const std::string& address, int saved_errno) {
    Error e = Error::failure("redis " + address + ": connection error");
    if (ctx_ && ctx_->err) {
      e.text = "redis " + address + ": " + ctx_->errstr;
      if (ctx_->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
        e.kind = Error::Kind::Timeout;
        e.text = "redis " + address + ": i/o timeout";
      }
    }
    drop();
    return e;
  }

  Result<RedisReply> run(const std::vector<std::string>& argv, const std::string& address, const Exchange& x) {
    auto replies = run_pipeline({argv}, address, x);
    if (!replies) return replies.error();
    return std::move(replies.value().front());
  }

  // Sends every command, then reads as many replies: the sending within
  // the write time-out, the replies all told within the read time-out, both
  // within the deadline. A failure drops the connection.
  Result<std::vector<RedisReply>> run_pipeline(const std::vector<std::vector<std::string>>& cmds,
                                               const std::string& address, const Exchange& x) {
    refused_length_ = 0;
    std::vector<Formatted> wire;
    wire.reserve(cmds.size());
    for (const auto& argv : cmds) {
      wire.push_back(format(argv));
      if (!wire.back().bytes) return lost(Error::failure("redis " + address + ": cannot format a command"));
    }
    bound_ = x.bound;
    scanner_.arm(cmds.size(), x.bound);
    const End send_end = earliest(x.deadline, end_after(x.write_timeout));
    for (const Formatted& command : wire) {
      if (auto st = send(command.bytes.get(), command.size, send_end, address); !st) return st.error();
    }
    wire.clear();
    const End reply_end = earliest(x.deadline, end_after(x.read_timeout));
    std::vector<RedisReply> out;
    out.reserve(cmds.size());
    for (std::size_t i = 0; i < cmds.size(); ++i) {
      auto reply = receive(reply_end, address);
      if (!reply) return reply.error();
      out.push_back(std::move(reply.value()));
    }
    return out;
  }

 private:
  // One command as sent: length-counted (binary-safe), as hiredis formats
  // it; no bytes when it could not be.
  struct Formatted {
    std::unique_ptr<char, void (*)(char*)> bytes{nullptr, redisFreeCommand};
    std::size_t size = 0;
  };

  static Formatted format(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    std::vector<size_t> lens;
    args.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& a : argv) {
      args.push_back(a.data());
      lens.push_back(a.size());
    }
    Formatted out;
    char* cmd = nullptr;
    const int len = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), args.data(), lens.data());
    if (len < 0 || cmd == nullptr) return out;
    out.bytes.reset(cmd);
    out.size = static_cast<std::size_t>(len);
    return out;
  }

  Error lost(Error e) {
    drop();
    return e;
  }

  Error timed_out(const std::string& address) {
    return lost(Error::timeout("redis " + address + ": i/o timeout"));
  }

  // Waits until the socket is ready for `events`, or `end`.
  Status wait(short events, End end, const std::string& address) {
    for (;;) {
      int ms = -1;
      if (end) {
        const long long left = left_ms(*end);
        if (left <= 0) return timed_out(address);
        ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      pollfd p{ctx_->fd, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lost(Error::failure("redis " + address + ": poll: " + std::strerror(errno)));
      }
      // Ready, or an error or hang-up that the next read or write reports;
      // none: the loop looks at the end again.
      if (n > 0) return Status::success();
    }
  }

  Status send(const char* bytes, std::size_t size, End end, const std::string& address) {
    std::size_t sent = 0;
    while (sent < size) {
      // Nothing goes out once the bound is over, the first byte included.
      if (end && left_ms(*end) <= 0) return timed_out(address);
      const ssize_t n = ::send(ctx_->fd, bytes + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return lost(Error::failure("redis " + address + ": write: " + std::strerror(errno)));
      }
      if (auto st = wait(POLLOUT, end, address); !st) return st;
    }
    return Status::success();
  }

  // The next reply, whole, by `end`. What is read goes through the scanner
  // before hiredis buffers it: a reply beyond its bound is refused from its
  // header, its body never read.
  Result<RedisReply> receive(End end, const std::string& address) {
    // A read that filled the buffer may have left more to read at once;
    // otherwise the socket is waited for first.
    bool more = false;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(ctx_->reader, &raw) != REDIS_OK) {
        return lost(Error::failure("redis " + address + ": " + ctx_->reader->errstr));
      }
      if (raw != nullptr) return take_reply(raw);
      if (end && left_ms(*end) <= 0) return timed_out(address);
      if (!more) {
        if (auto st = wait(POLLIN, end, address); !st) return st.error();
      }
      char buf[16 * 1024];
      const ssize_t n = ::recv(ctx_->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return lost(Error::failure("redis " + address + ": Server closed the connection"));
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return lost(Error::failure("redis " + address + ": read: " + std::strerror(errno)));
        }
        more = false;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      more = size == sizeof buf;
      if (auto o = scanner_.scan(buf, size); o.verdict != ReplyScanner::Verdict::Ok) return refused(o, address);
      if (redisReaderFeed(ctx_->reader, buf, size) != REDIS_OK) {
        return lost(Error::failure("redis " + address + ": " + ctx_->reader->errstr));
      }
    }
  }

  Error refused(const ReplyScanner::Outcome& o, const std::string& address) {
    const std::string prefix = "redis " + address + ": ";
    switch (o.verdict) {
      case ReplyScanner::Verdict::Oversize:
        refused_length_ = o.announced;
        return lost(Error::refused(prefix + "a string of " + std::to_string(o.announced) +
                                   " bytes announced, more than the " + std::to_string(bound_.bulk) +
                                   " bytes taken"));
      case ReplyScanner::Verdict::TooLong:
        return lost(Error::refused(prefix + "a reply longer than the " + std::to_string(bound_.total) +
                                   " bytes taken"));
      default:
        return lost(Error::failure(prefix + "Protocol error in the reply"));
    }
  }

  redisContext* ctx_ = nullptr;
  ReplyScanner scanner_;
  ReplyBound bound_;  // of the last run's replies
  std::uint64_t refused_length_ = 0;
};

}  // namespace wire

using wire::Connection;

namespace {

Status check_argv(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::failure("redis: empty command");
  if (is_subscribe_mode_command(argv.front())) {
    return Error::failure("redis: " + argv.front() +
                          " is not allowed on a command connection; use subscribe()");
  }
  return Status::success();
}

Error reply_error(const std::string& address, const std::string& text) {
  return Error::failure("redis " + address + ": " + text);
}

}  // namespace

// ---------------------------------------------------------------- client

namespace {

// The end of the innermost CommandDeadline of this thread.
thread_local std::optional<std::chrono::steady_clock::time_point> t_command_deadline;

}  // namespace

CommandDeadline::CommandDeadline(std::chrono::milliseconds left) : outer_(t_command_deadline) {
  const auto end = std::chrono::steady_clock::now() + left;
  if (!t_command_deadline || end < *t_command_deadline) t_command_deadline = end;
}

CommandDeadline::~CommandDeadline() { t_command_deadline = outer_; }

struct RedisClient::Shared {
  std::string address;
  RedisOptions options;
  std::mutex connection_mutex;  // guards connection
  Connection connection;

  // The bounds of a command of this thread: the client's time-outs, and
  // this thread's deadline when it has one. Dials first when needed, within
  // them too.
  Result<wire::Exchange> begin_command(ReplyBound bound) {
    wire::Exchange x;
    x.deadline = t_command_deadline;
    x.write_timeout = options.write_timeout;
    x.read_timeout = options.read_timeout;
    x.bound = bound;
    if (x.deadline && wire::left_ms(*x.deadline) <= 0) {
      return Error::timeout("redis " + address + ": i/o timeout (no time left)");
    }
    if (!connection.open()) {
      if (auto st = connection.dial(address, options, options.read_timeout, x); !st) return st.error();
    }
    return x;
  }

  // One command whose reply is held to `bound`. `refused_length`, when
  // given, gets the length of a string refused from its announcement (0:
  // none was).
  Result<RedisReply> run(const std::vector<std::string>& argv, ReplyBound bound,
                         std::uint64_t* refused_length = nullptr) {
    if (auto st = check_argv(argv); !st) return st.error();
    std::lock_guard lock(connection_mutex);
    auto x = begin_command(bound);
    if (!x) return x.error();
    auto reply = connection.run(argv, address, x.value());
    if (refused_length != nullptr) *refused_length = connection.refused_length();
    return reply;
  }
};

RedisClient::RedisClient() : RedisClient(std::string()) {}

RedisClient::RedisClient(std::string address, RedisOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->address = std::move(address);
  shared_->options = std::move(options);
}

const std::string& RedisClient::address() const { return shared_->address; }
const RedisOptions& RedisClient::options() const { return shared_->options; }

Support::Result<RedisReply> RedisClient::command(const std::vector<std::string>& argv) const {
  return shared_->run(argv, ReplyBound{});
}

Support::Result<std::vector<RedisReply>> RedisClient::pipeline(
    const std::vector<std::vector<std::string>>& commands) const {
  for (const auto& argv : commands) {
    if (auto st = check_argv(argv); !st) return st.error();
  }
  if (commands.empty()) return std::vector<RedisReply>{};
  std::lock_guard lock(shared_->connection_mutex);
  auto x = shared_->begin_command(ReplyBound{});
  if (!x) return x.error();
  return shared_->connection.run_pipeline(commands, shared_->address, x.value());
}

Support::Result<std::string> RedisClient::get(const std::string& key) const {
  auto r = command({"GET", key});
  if (!r) return r.error();
  const RedisReply& reply = r.value();
  if (reply.is_nil()) return Error::not_found("redis: nil");
  if (reply.is_error()) return refusal(address(), reply.text);
  if (!reply.is_string()) return reply_error(address(), "unexpected reply to GET");
  return reply.text;
}

Support::Result<std::string> RedisClient::get_bounded(const std::string& key, std::size_t max_bytes) const {
  // One command reads at most one byte past the bound, so a writer that
  // grows the value after it was measured cannot get it through whole (a
  // length read first and a GET after it could). Indexes are signed 64-bit
  // on the server; no value comes near that.
  const unsigned long long last =
      std::min<unsigned long long>(max_bytes, static_cast<unsigned long long>(LLONG_MAX) - 1);
  // The server sends at most last + 1 bytes: a string announced longer is
  // refused from its header, its body never read (the connection goes).
  const std::uint64_t taken = static_cast<std::uint64_t>(last) + 1;
  std::uint64_t announced = 0;
  auto r = shared_->run({"GETRANGE", key, "0", std::to_string(last)}, value_reply(taken), &announced);
  auto too_long = [&](unsigned long long length) {
    return Error::refused("redis " + address() + ": a value of " + std::to_string(length) +
                          " bytes, more than the " + std::to_string(max_bytes) + " bytes taken");
  };
  if (!r) return announced > 0 ? too_long(announced) : r.error();
  const RedisReply& reply = r.value();
  if (reply.is_error()) return refusal(address(), reply.text);
  if (!reply.is_string()) return reply_error(address(), "unexpected reply to GETRANGE");
  if (reply.text.size() > max_bytes) {
    // The length only words the refusal; at least one byte more than the
    // bound was seen, whatever the value holds by now.
    unsigned long long length = static_cast<unsigned long long>(max_bytes) + 1;
    if (auto n = shared_->run({"STRLEN", key}, kShortReply);
        n && n.value().kind == RedisReply::Kind::Integer && n.value().integer > 0) {
      length = std::max(length, static_cast<unsigned long long>(n.value().integer));
    }
    return too_long(length);
  }
  if (!reply.text.empty()) return reply.text;
  // A missing key reads as an empty range too: only the key's presence
  // tells it from an empty value (and fetches no value).
  auto there = exists(key);
  if (!there) return there.error();
  if (!there.value()) return Error::not_found("redis: nil");
  return std::string();
}

Support::Status RedisClient::set(const std::string& key, const std::string& value) const {
  auto r = shared_->run({"SET", key, value}, kShortReply);
  if (!r) return r.error();
  if (r.value().is_error()) return refusal(address(), r.value().text);
  return Status::success();
}

Support::Result<long long> RedisClient::publish(const std::string& channel,
                                                const std::string& message) const {
  auto r = shared_->run({"PUBLISH", channel, message}, kShortReply);
  if (!r) return r.error();
  if (r.value().is_error()) return refusal(address(), r.value().text);
  return r.value().integer;
}

Support::Status RedisClient::ping() const {
  auto r = shared_->run({"PING"}, kShortReply);
  if (!r) return r.error();
  if (r.value().kind != RedisReply::Kind::Status || r.value().text != "PONG") {
    return reply_error(address(), "PING: " + r.value().text);
  }
  return Status::success();
}

Support::Result<bool> RedisClient::exists(const std::string& key) const {
  auto r = shared_->run({"EXISTS", key}, kShortReply);
  if (!r) return r.error();
  if (r.value().is_error()) return refusal(address(), r.value().text);
  return r.value().integer > 0;
}

Support::Result<Subscription> RedisClient::subscribe(const std::string& channel) const {
  Subscription sub(*this, channel);
  if (auto st = sub.open(); !st) return st.error();
  return sub;
}

void RedisClient::disconnect() const {
  std::lock_guard lock(shared_->connection_mutex);
  shared_->connection.drop();
}

// ---------------------------------------------------------- subscription

// An eventfd that a stop request writes to, polled beside the socket, so a
// stoppable receive sleeps until a message or the stop comes instead of
// waking up to look at the stop token. Made on first use; -1 when the
// kernel refused one (then the receive falls back to looking every 100 ms).
class StopWake {
 public:
  StopWake() = default;
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;
  ~StopWake() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() {
    if (fd_ < 0 && !tried_) {
      tried_ = true;
      fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return fd_;
  }

  // Safe from any thread (it is what the stop callback runs).
  void ring() const {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(fd_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Takes back what earlier rings left, whoever rang.
  void drain() const {
    if (fd_ < 0) return;
    std::uint64_t count = 0;
    ssize_t n;
    do {
      n = ::read(fd_, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
  }

 private:
  int fd_ = -1;
  bool tried_ = false;
};

struct Subscription::State {
  std::string address;
  RedisOptions options;
  std::string channel;
  std::mutex connection_mutex;  // guards connection and wake
  Connection connection;
  StopWake wake;

  Status subscribe_locked() {
    // Dial, AUTH, SELECT and the server's confirmation, all told, within
    // the dial time-out.
    wire::Exchange x;
    x.deadline = wire::end_after(options.dial_timeout);
    x.write_timeout = options.write_timeout;
    x.read_timeout = options.dial_timeout;
    // No read time-out while waiting for messages: an idle channel is fine.
    if (auto st = connection.dial(address, options, std::chrono::milliseconds(0), x); !st) return st;
    // Without a read time-out only keep-alive notices a peer that vanished.
    if (!enable_keep_alive(connection.ctx())) {
      std::string text = "redis " + address + ": cannot enable keep-alive: " + std::strerror(errno);
      connection.drop();
      return Error::failure(text);
    }
    // The confirmation names the channel.
    x.bound = value_reply(std::max<std::uint64_t>(channel.size(), kReplyFramingBytes));
    auto r = connection.run({"SUBSCRIBE", channel}, address, x);
    if (!r) return r.error();
    const RedisReply& reply = r.value();
    if (reply.is_error()) {
      connection.drop();
      return reply_error(address, "SUBSCRIBE: " + reply.text);
    }
    if (reply.kind != RedisReply::Kind::Array || reply.elements.empty() ||
        reply.elements[0].text != "subscribe") {
      connection.drop();
      return reply_error(address, "SUBSCRIBE: unexpected confirmation");
    }
    return Status::success();
  }

  // Waits for the next message. `deadline` empty: no limit. `stop` possible:
  // its request rings `wake`, which is polled beside the socket.
  Result<std::string> next(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::stop_token stop) {
    std::lock_guard lock(connection_mutex);
    if (!connection.open()) {
      if (auto st = subscribe_locked(); !st) return st.error();
    }
    redisContext* c = connection.ctx();
    const int wake_fd = stop.stop_possible() ? wake.fd() : -1;
    // Registered after the fd exists; rings at once when the stop was
    // already requested.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (wake_fd >= 0) on_stop.emplace(stop, std::function<void()>([this] { wake.ring(); }));
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return connection.fail(address, 0);
      if (raw != nullptr) {
        RedisReply r = take_reply(raw);
        if (r.kind == RedisReply::Kind::Array && !r.elements.empty()) {
          const std::string& type = r.elements[0].text;
          if (type == "message" && r.elements.size() == 3) return r.elements[2].text;
          if (type == "pmessage" && r.elements.size() == 4) return r.elements[3].text;
        }
        if (r.is_error()) {
          connection.drop();
          return reply_error(address, r.text);
        }
        continue;  // confirmations, pongs
      }
      int wait_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
      }
      if (stop.stop_possible() && wake_fd < 0) wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
      pollfd p[2] = {{c->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int n = ::poll(p, wake_fd >= 0 ? 2 : 1, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        connection.drop();
        return Error::failure("redis " + address + ": poll: " + std::strerror(saved));
      }
      if (wake_fd >= 0 && (p[1].revents & POLLIN) != 0) {
        // A ring left by an earlier call's token is taken back and ignored.
        wake.drain();
        if (stop.stop_requested()) return Error::timeout("stopped");
      }
      if (n == 0 || (p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
        if (stop.stop_requested()) return Error::timeout("stopped");
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          return Error::timeout("no message yet");
        }
        continue;
      }
      errno = 0;
      if (redisBufferRead(c) != REDIS_OK) return connection.fail(address, 0);
    }
  }
};

Subscription::Subscription(const RedisClient& client, std::string channel)
    : state_(std::make_shared<State>()) {
  state_->address = client.address();
  state_->options = client.options();
  state_->channel = std::move(channel);
}

const std::string& Subscription::channel() const { return state_->channel; }

bool Subscription::connected() const {
  std::lock_guard lock(state_->connection_mutex);
  return state_->connection.open();
}

Support::Status Subscription::open() {
  std::lock_guard lock(state_->connection_mutex);
  if (state_->connection.open()) return Status::success();
  return state_->subscribe_locked();
}

Support::Result<std::string> Subscription::receive() {
  return state_->next(std::nullopt, std::stop_token{});
}

Support::Result<std::string> Subscription::receive_for(std::chrono::milliseconds timeout) {
  return state_->next(std::chrono::steady_clock::now() + timeout, std::stop_token{});
}

Support::Result<std::string> Subscription::receive(std::stop_token stop) {
  if (stop.stop_requested()) return Error::timeout("stopped");
  return state_->next(std::nullopt, std::move(stop));
}

void Subscription::close() {
  std::lock_guard lock(state_->connection_mutex);
  state_->connection.drop();
}

}  // namespace SafeRedis
