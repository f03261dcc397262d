#include "support/RedisServer.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/Ports.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace TestSupport {
namespace {

struct Reply {
  redisReply* r = nullptr;
  ~Reply() {
    if (r) freeReplyObject(r);
  }
};

// Runs one command on a connection of its own; nullptr context on failure.
std::string run(int port, const std::vector<std::string>& argv, std::vector<std::string>* list,
                bool throw_on_failure = true, long reply_timeout_s = 10) {
  timeval tv{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (c == nullptr || c->err) {
    std::string e = c ? c->errstr : "allocation failed";
    if (c) redisFree(c);
    if (throw_on_failure) throw std::runtime_error("RedisServer: cannot connect: " + e);
    return {};
  }
  redisSetTimeout(c, timeval{reply_timeout_s, 0});
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  Reply rep;
  rep.r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data()));
  if (rep.r == nullptr) {
    std::string e = c->errstr;
    redisFree(c);
    if (throw_on_failure) throw std::runtime_error("RedisServer: command failed: " + e);
    return {};
  }
  redisFree(c);
  auto text_of = [](const redisReply* r) -> std::string {
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        return std::string(r->str, r->len);
      case REDIS_REPLY_ERROR:
        return "(error) " + std::string(r->str, r->len);
      case REDIS_REPLY_INTEGER:
        return std::to_string(r->integer);
      case REDIS_REPLY_NIL:
        return "(nil)";
      default:
        return "";
    }
  };
  if (rep.r->type == REDIS_REPLY_ARRAY) {
    std::string joined;
    for (size_t i = 0; i < rep.r->elements; ++i) {
      std::string t = text_of(rep.r->element[i]);
      if (list) list->push_back(t);
      if (i) joined += "\n";
      joined += t;
    }
    return joined;
  }
  return text_of(rep.r);
}

// The process id of the server answering on `port`, or -1. Gives up after a
// second: what holds a taken port may accept and never answer, and the
// caller polls again anyway.
pid_t server_pid(int port) {
  const std::string info = run(port, {"INFO", "server"}, nullptr, false, 1);
  const std::string field = "process_id:";
  auto at = info.find(field);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(info.c_str() + at + field.size()));
}

}  // namespace

RedisServer::RedisServer(int port) : port_(port), fixed_port_(port != 0) { start(); }

RedisServer::~RedisServer() {
  try {
    stop();
  } catch (...) {
  }
}

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::start() {
  if (running()) return;
  // A restart keeps the port: clients made for address() must find the
  // server again, so a taken port is a failure, not a reason to move.
  const bool keep_port = fixed_port_ || started_;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keep_port) port_ = free_port();
    if (launch()) {
      started_ = true;
      return;
    }
    if (keep_port) break;
  }
  throw std::runtime_error("RedisServer: redis-server did not start on port " +
                           std::to_string(port_) + " (taken?)");
}

bool RedisServer::launch() {
  dir_ = std::make_unique<TempDir>("qvx-redis");
  const std::string dir = dir_->path().string();
  const std::string log = dir + "/redis.log";
  const std::string port = std::to_string(port_);
  SpawnOptions o;
  o.argv = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no", "--dir", dir, "--logfile", log, "--daemonize", "no"};
  o.death_signal = SIGKILL;
  pid_t pid;
  try {
    pid = spawn(o);
  } catch (const std::runtime_error&) {
    o.argv[0] = "/usr/bin/redis-server";  // where Debian puts it, for a PATH without it
    pid = spawn(o);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(pid_)) {
      pid_ = -1;
      return false;  // ended early: port taken, or no redis-server
    }
    // Whoever answers must be our child: on a taken port another server
    // would answer while ours is still on its way to failing the bind.
    if (server_pid(port_) == pid_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TestSupport::stop(pid_, std::chrono::seconds(10), SIGKILL);
  pid_ = -1;
  throw std::runtime_error("RedisServer: redis-server did not answer PING in time");
}

void RedisServer::stop() {
  if (!running()) return;
  // By process id, never by port: whatever listens there now may not be ours.
  // With no save points configured SIGTERM shuts down without writing.
  TestSupport::stop(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

void RedisServer::kill() {
  if (!running()) return;
  TestSupport::stop(pid_, std::chrono::seconds(10), SIGKILL);
  pid_ = -1;
}

void RedisServer::restart() {
  stop();
  start();
}

std::string RedisServer::command(const std::vector<std::string>& argv) const {
  return run(port_, argv, nullptr);
}

std::vector<std::string> RedisServer::command_list(const std::vector<std::string>& argv) const {
  std::vector<std::string> out;
  run(port_, argv, &out);
  return out;
}

std::vector<std::string> RedisServer::keys() const {
  auto k = command_list({"KEYS", "*"});
  std::sort(k.begin(), k.end());
  return k;
}

long long RedisServer::subscribers(const std::string& channel) const {
  auto l = command_list({"PUBSUB", "NUMSUB", channel});
  if (l.size() < 2) return 0;
  return std::stoll(l[1]);
}

bool RedisServer::wait_for_subscribers(const std::string& channel, long long count,
                                       int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (subscribers(channel) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return subscribers(channel) >= count;
}

}  // namespace TestSupport
