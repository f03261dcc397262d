#include "RedisBringUp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "Logging_Core/OutsideText.h"
#include "Process.h"
#include "ProcessProof.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/NumberText.h"

namespace launcher {
namespace redis_bring_up {
namespace {

// Removes whatever is at the pid file's name (a file of an earlier server,
// or a link planted there), through data/ reached without links.
Support::Status clear_pid_file() {
  const Support::UnderRoot file = Support::in_working_root(kRedisPidPath);
  auto folder = Support::open_folder(file.parent());
  if (!folder) return folder.error();
  const int rc = ::unlinkat(folder.value(), file.name().c_str(), 0);
  const int error = errno;
  ::close(folder.value());
  if (rc != 0 && error != ENOENT) {
    return Support::Error::failure("cannot remove " + file.full() + ": " + std::strerror(error));
  }
  return {};
}

// The pid in the pid file, or 0.
pid_t pid_in_file() {
  auto fd = Support::open_no_link(Support::in_working_root(kRedisPidPath), O_RDONLY | O_NONBLOCK);
  if (!fd) return 0;
  struct stat st {};
  char buf[kRedisPidFileMaxBytes + 1] = {};
  std::size_t got = 0;
  if (::fstat(fd.value(), &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < sizeof buf) {
      const ssize_t n = ::read(fd.value(), buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd.value());
  if (got == 0 || got > kRedisPidFileMaxBytes) return 0;
  std::string text(buf, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto pid = Support::parse_i64(text);
  if (!pid || pid.value() <= 0 || pid.value() > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(pid.value());
}

// The process_id line of the server's INFO, or 0.
pid_t server_pid(const SafeRedis::RedisClient& rdb) {
  auto info = rdb.command({"INFO", "server"});
  if (!info || !info.value().is_string()) return 0;
  const std::string& text = info.value().text;
  constexpr std::string_view kField = "\nprocess_id:";
  const auto at = text.find(kField);
  if (at == std::string::npos) return 0;
  const auto begin = at + kField.size();
  const auto end = text.find_first_of("\r\n", begin);
  auto pid = Support::parse_i64(std::string_view(text).substr(begin, end == std::string::npos ? end : end - begin));
  if (!pid || pid.value() <= 0 || pid.value() > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(pid.value());
}

}  // namespace
}  // namespace redis_bring_up

bool server_of_this_root(const SafeRedis::RedisClient& rdb, pid_t* pid) {
  const pid_t named = redis_bring_up::pid_in_file();
  if (named == 0 || prove_process(named, kRedisServerPath, ".") != ProcessProof::Proven) return false;
  // The pid file may be of this root's server on another port.
  if (redis_bring_up::server_pid(rdb) != named) return false;
  if (pid != nullptr) *pid = named;
  return true;
}

SafeRedis::RedisClient redisClient(const std::string& port) {
  SafeRedis::RedisOptions options;
  options.dial_timeout = std::chrono::seconds(60);
  options.read_timeout = std::chrono::seconds(60);
  options.write_timeout = std::chrono::seconds(60);
  options.db = 0;
  return SafeRedis::RedisClient("localhost:" + port, options);
}

std::vector<std::string> redis_server_args(const std::string& port, bool conf_exists) {
  if (conf_exists) return {kRedisConfPath};
  // Loopback only: the bus carries the agent's data and takes commands from
  // anyone who reaches it. "-::1" is optional (no failure without IPv6).
  return {"--logfile", kRedisLogPath, "--port", port, "--bind", "127.0.0.1", "-::1",
          "--pidfile", kRedisPidPath, "--daemonize yes"};
}

Support::Status check_redis_log_folder() {
  std::error_code ec;
  if (std::filesystem::exists(kRedisConfPath, ec)) return {};
  const auto folder = Support::in_working_root(std::filesystem::path(kRedisLogPath).parent_path().string());
  auto opened = Support::open_folder(folder);
  if (opened) {
    ::close(opened.value());
    return {};
  }
  if (!Support::is_link_refusal(opened.error())) return {};
  return Support::Error::failure(std::string("The local Redis is not started: its log ") + kRedisLogPath +
                                 " would be written through a link (" + opened.error().text + ")");
}

std::shared_ptr<ChildProcess> goRedisServer(const std::string& path, const std::string& port,
                                            LauncherLog& log, ChildWaiters& waiters) {
  SpawnRequest req;
  req.program = path;
  std::error_code ec;
  req.args = redis_server_args(port, std::filesystem::exists(kRedisConfPath, ec));
  if (auto st = redis_bring_up::clear_pid_file(); !st) log.ilog(st.error().text + " goRedisServer", "Error");
  auto started = waiters.start(req, [&log](const ChildEnd& end) {
    if (!ended_well(end.status)) log.ilog(describe_wait_status(end.status) + " goRedisServer", "Error");
  });
  if (!started) {
    log.ilog(started.error().text + " goRedisServer", "Error");
    return nullptr;
  }
  return started.value();
}

Support::Result<std::chrono::seconds> parse_redis_wait(const std::string& text) {
  auto n = Support::parse_i64(text);
  if (!n || n.value() < kRedisReadyWaitMin.count() || n.value() > kRedisReadyWaitMax.count()) {
    return Support::Error::failure("-redis.wait must be a whole number of seconds from " +
                                   std::to_string(kRedisReadyWaitMin.count()) + " to " +
                                   std::to_string(kRedisReadyWaitMax.count()) + " (it is \"" +
                                   Logger::outside_text(text.substr(0, 64)) + "\")");
  }
  return std::chrono::seconds(n.value());
}

namespace {

// PINGs a server started here until it answers, the wait runs out or the
// server program has failed. The PINGs go on a client of their own with
// short time-outs: one that the server accepts and leaves unanswered must
// not hold the wait for the 60 s of `rdb`. A stop meanwhile ends the wait
// once the server listens (a loading one takes SHUTDOWN too), not before:
// the stop's SHUTDOWN must reach the server started here.
Support::Status wait_until_ready(const RedisSetupContext& ctx, const std::shared_ptr<ChildProcess>& program,
                                 bool& stopped) {
  SafeRedis::RedisOptions o;
  o.dial_timeout = std::chrono::seconds(2);
  o.read_timeout = std::chrono::seconds(2);
  o.write_timeout = std::chrono::seconds(2);
  SafeRedis::RedisClient probe("localhost:" + ctx.port, o);
  const Support::Clock& clock = ctx.clock != nullptr ? *ctx.clock : Support::system_clock();
  const auto deadline = clock.steady_now() + ctx.ready_wait;
  for (;;) {
    // Read before the PING: a program that has failed gets this one PING.
    const bool program_failed = !program || (program->exited() && !ended_well(program->status()));
    Support::Status last;
    auto reply = probe.command({"PING"});
    if (!reply) {
      last = reply.error();  // refused, reset, no answer: not up yet
    } else if (reply.value().is_error()) {
      last = Support::Error::failure(reply.value().text);
      if (reply.value().text.rfind("LOADING", 0) != 0) return last;  // up, but unusable
      if (ctx.stop.stop_requested()) {
        stopped = true;
        return last;
      }
    } else {
      return {};
    }
    if (program_failed || clock.steady_now() >= deadline) return last;
    ctx.sleeper.sleep_for(kRedisReadyPoll);
  }
}

}  // namespace

bool speaks_no_redis(const Support::Error& ping_error) {
  // The reply reader's own words for bytes that are no reply at all.
  return ping_error.text.find("Protocol error") != std::string::npos;
}

Support::Result<LocalRedis> setupRedis(const RedisSetupContext& ctx) {
  SafeRedis::RedisClient rdb = redisClient(ctx.port);
  bool started_here = false;
  auto debug_both = [&](const std::string& text) {
    if (!ctx.debug) return;
    ctx.out << text << std::endl;
    ctx.log.ilog(text, "Info");
  };
  const bool chmod_files = makes_files_executable(ctx.edition);
  if (chmod_files) {
    if (auto st = make_executable(kRedisCliPath); !st) {
      ctx.log.ilog(st.error().text + " (setupRedis)", "Error");
      return st.error();
    }
  }
  const Support::Status answer = rdb.ping();
  if (!answer && speaks_no_redis(answer.error())) {
    // Starting a server would fail on the taken port, and its wait would
    // end in the same protocol error, naming neither.
    const std::string line = "Port " + ctx.port + " on localhost is taken by a program that does not speak Redis (" +
                             Logger::outside_text(answer.error().text) +
                             "): free the port, or give the agent another one with -redis <port>";
    ctx.out << "[!] " << line << std::endl;
    return Support::Error::failure(line);  // logged as the start-up failure it is
  }
  if (!answer) {
    if (chmod_files) {
      if (auto st = make_executable(kRedisServerPath); !st) {
        ctx.log.ilog(st.error().text + " (setupRedis)", "Error");
        return st.error();
      }
    }
    if (auto st = check_redis_log_folder(); !st) {
      ctx.out << "[!] " << Logger::outside_text(st.error().text) << std::endl;
      return st.error();  // logged as the start-up failure it is
    }
    auto program = goRedisServer(kRedisServerPath, ctx.port, ctx.log, ctx.waiters);
    started_here = true;
    if (ctx.server_started) ctx.server_started(rdb);
    bool stopped = false;
    if (auto st = wait_until_ready(ctx, program, stopped); !st) {
      if (!stopped) ctx.log.ilog(Logger::outside_text(st.error().text) + " (setupRedis)", "Error");
      return st.error();
    }
    debug_both("Redis started...");
  } else {
    debug_both("Redis already installed");
    // A launcher killed without its stop left its server running: the
    // server is this root's, so this agent's stop shuts it down.
    pid_t pid = 0;
    if (server_of_this_root(rdb, &pid)) {
      started_here = true;
      ctx.log.ilog("The Redis server (pid " + std::to_string(pid) +
                       ") was started by an earlier run in this root: this agent's stop shuts it down",
                   "Info");
    } else {
      // Not this agent's: a user should know which bus the agent shares.
      const std::string line = "The agent uses the Redis server already answering on localhost:" + ctx.port +
                               ", which it did not start: it leaves it running when it stops";
      ctx.out << "[*] " << line << std::endl;
      ctx.log.ilog(line, "Info");
    }
  }
  auto cfg = rdb.command({"CONFIG", "SET", "stop-writes-on-bgsave-error", "no"});
  if (!cfg || cfg.value().is_error()) {
    ctx.log.ilog("redis bgsave not set: " + Logger::outside_text(cfg ? cfg.value().text : cfg.error().text),
                 "Error");
  }
  if (auto st = rdb.set("agentVersion", "1.5.2"); !st) {
    ctx.log.ilog("Agent version not set " + Logger::outside_text(st.error().text), "Error");
  }
  return LocalRedis{rdb, started_here};
}

// ---- source build -----------------------------------------------------------

Support::Status UnzipRedis(const RedisSourcePaths& p) {
  SpawnRequest req;
  req.program = "tar";
  req.args = {"-xvzf", p.archive.string(), "-C", p.source_folder.string()};
  auto run = run_and_wait(req, true);
  if (!run) return Support::Error::failure("failed to extract Redis archive: " + run.error().text);
  if (!ended_well(run.value().status)) {
    return Support::Error::failure("failed to extract Redis archive: " +
                                   describe_wait_status(run.value().status));
  }
  return {};
}

Support::Status MakeRedis(const RedisSourcePaths& p) {
  SpawnRequest req;
  req.program = "make";
  req.cwd = p.source_tree;
  auto run = run_and_wait(req, true);
  if (!run || !ended_well(run.value().status)) {
    return Support::Error::failure("failed to build Redis binaries");
  }
  return {};
}

Support::Status copyBinaryFile(const std::filesystem::path& source,
                               const std::filesystem::path& destination) {
  if (::access(source.c_str(), R_OK) != 0) {
    return Support::Error::failure("failed to open source file: open " + source.string() + ": " +
                                   std::strerror(errno));
  }
  // Through a new file beside the destination, renamed over it: the
  // destination may be a link to the system's own program, which writing
  // through the link would overwrite; the rename replaces the link itself.
  // 0755 rather than 0666: the copies are programs, and no one but their
  // owner may change them.
  if (auto st = Support::copy_whole(source.string(), Support::in_working_root(destination.string()), 0755); !st) {
    return Support::Error::failure("failed to copy file: " + st.error().text);
  }
  return {};
}

Support::Status CopyBinaries(const RedisSourcePaths& p) {
  for (const char* name : {"redis-server", "redis-cli"}) {
    if (auto st = copyBinaryFile(p.source_tree / name, p.destination / name); !st) {
      return Support::Error::failure("Error: " + st.error().text);
    }
  }
  return {};
}

Support::Status CleanUp(const RedisSourcePaths& p) {
  SpawnRequest req;
  req.program = "rm";
  req.args = {"-r", p.source_folder.filename().string()};
  req.cwd = p.destination;
  auto run = run_and_wait(req, true);
  if (!run) {
    return Support::Error::failure("failed to cleanup Redis - " + run.error().text +
                                   p.destination.string());
  }
  if (!ended_well(run.value().status)) {
    return Support::Error::failure("failed to cleanup Redis - " +
                                   describe_wait_status(run.value().status) +
                                   p.destination.string());
  }
  return {};
}

void build_redis_from_source(const RedisSourcePaths& p, bool debug, LauncherLog& log) {
  auto progress = [&](const std::string& text) {
    if (debug) log.ilog(text, "Info");
  };
  auto step = [&](const char* done, const Support::Status& st) {
    if (!st) progress(" -> Error log - " + st.error().text);
    progress(done);
  };
  log.ilog("Setting Up Environment", "Info");
  progress(" -> Starting the process of unzipping the tar file");
  step(" -> Successfully unzipped the tar file", UnzipRedis(p));
  progress(" -> Starting the process of Make file ");
  step(" -> Successfully completed the process of Make file ", MakeRedis(p));
  progress(" -> Starting the process of Moving file ");
  step(" -> Successfully completed the process of Moving file ", CopyBinaries(p));
  progress(" -> Starting the process of Clean up ");
  step(" -> Successfully completed the process of Clean up ", CleanUp(p));
  log.ilog("Done Setting Up Environment", "Info");
}

}  // namespace launcher
