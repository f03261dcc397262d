/*
 * Puts a hiredis connection into MONITOR mode and turns each line the server then pushes into a
 * client address and unescaped arguments. The constructor consumes the server's acknowledgement,
 * so next() starts with the first reported command. The object owns the context and frees it on
 * destruction.
 */
#include "support/RedisMonitor.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <stdexcept>

namespace TestSupport {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// One MONITOR line: `<time> [<db> <client>] "arg" "arg" ...`, each argument
// quoted with \\, \", \n, \r, \t, \a, \b and \xHH escapes.
RedisMonitor::Command parse(const std::string& line) {
  RedisMonitor::Command command;
  const auto open = line.find('[');
  const auto close = line.find(']', open);
  if (open == std::string::npos || close == std::string::npos) return command;
  const std::string origin = line.substr(open + 1, close - open - 1);
  command.client = origin.substr(origin.find(' ') + 1);
  for (size_t i = close + 1; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    std::string arg;
    // An escaped quote is consumed together with its backslash below, so the quote that ends this
    // loop is the closing one.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        arg += line[i];
        continue;
      }
      const char e = line[++i];
      switch (e) {
        case 'n': arg += '\n'; break;
        case 'r': arg += '\r'; break;
        case 't': arg += '\t'; break;
        case 'a': arg += '\a'; break;
        case 'b': arg += '\b'; break;
        case 'x':
          if (i + 2 < line.size()) {
            arg += static_cast<char>(hex_digit(line[i + 1]) * 16 + hex_digit(line[i + 2]));
            i += 2;
          }
          break;
        default: arg += e;  // \\ and \"
      }
    }
    command.argv.push_back(std::move(arg));
  }
  return command;
}

}  // namespace

RedisMonitor::RedisMonitor(int port) {
  const timeval dial{5, 0};
  context_ = redisConnectWithTimeout("127.0.0.1", port, dial);
  // hiredis reports a failed connection through a context with `err` set, which still has to be
  // freed; a null one means there was nothing to allocate it in.
  if (context_ == nullptr || context_->err != 0) {
    if (context_ != nullptr) redisFree(context_);
    throw std::runtime_error("monitor: cannot reach 127.0.0.1:" + std::to_string(port));
  }
  auto* reply = static_cast<redisReply*>(redisCommand(context_, "MONITOR"));
  const bool ok = reply != nullptr && reply->type == REDIS_REPLY_STATUS;
  if (reply != nullptr) freeReplyObject(reply);
  if (!ok) {
    // A throwing constructor runs no destructor, so the context is released here.
    redisFree(context_);
    throw std::runtime_error("monitor: MONITOR refused");
  }
}

RedisMonitor::~RedisMonitor() { redisFree(context_); }

std::optional<RedisMonitor::Command> RedisMonitor::next(int timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  const timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (redisSetTimeout(context_, wait) != REDIS_OK) return std::nullopt;
  void* raw = nullptr;
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return std::nullopt;
  auto* reply = static_cast<redisReply*>(raw);
  std::optional<Command> command;
  if (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING) {
    // Built with the explicit length, and copied before the reply that owns the text is freed.
    command = parse(std::string(reply->str, reply->len));
  }
  freeReplyObject(reply);
  return command;
}

}  // namespace TestSupport
