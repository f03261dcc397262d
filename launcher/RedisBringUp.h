#pragma once
// The local Redis server: the launcher's client `rdb`, the start of the
// server from lib/redis/src when nothing answers, and (local-only product)
// the build of the server from its source archive.

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <ostream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Edition.h"
#include "LauncherLog.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

inline constexpr const char* kRedisServerPath = "lib/redis/src/redis-server";
inline constexpr const char* kRedisCliPath = "lib/redis/src/redis-cli";
inline constexpr const char* kRedisConfPath = "lib/redis/src/redis.conf";
inline constexpr const char* kRedisLogPath = "data/logs/redis-server.log";
// The pid file of a server started here (it removes the file at its
// SHUTDOWN): what tells a later launcher in this root, after one killed
// without its stop, that the server running is this root's own.
inline constexpr const char* kRedisPidPath = "data/redis-server.pid";
// A pid text is short: a pid file longer than this is no server's.
inline constexpr std::size_t kRedisPidFileMaxBytes = 32;

// The server opens its log (kRedisLogPath, when no configuration file
// names another) by path, following links: with a link at data/ or
// data/logs it would write through it. Refused then ("The local Redis is
// not started: ..." naming the link); anything else is the server's to
// report.
Support::Status check_redis_log_folder();

// redisClient: "localhost:<port>", database 0, no password, 60 s dial, read
// and write time-outs.
SafeRedis::RedisClient redisClient(const std::string& port);

// The server's arguments: the configuration file alone when it exists;
// otherwise the log file, the port, the loopback binding, the pid file and
// the one word "--daemonize yes".
std::vector<std::string> redis_server_args(const std::string& port, bool conf_exists);

// goRedisServer: starts the server program; a background task of `waiters`
// waits for its first process to end (the server daemonises) and logs a run
// that failed. A server that stays in the foreground is simply a running
// child: the bring-up does not wait for it. Returns the started program
// (null when it could not be started). Whatever was at the pid file's name
// is removed first (the server writes it through a link).
std::shared_ptr<ChildProcess> goRedisServer(const std::string& path, const std::string& port,
                                            LauncherLog& log, ChildWaiters& waiters);

// How long the bring-up waits, by default, for a server it started to
// answer (the launcher's -redis.wait, in seconds), and the bounds of that
// setting. A server binds its port only after it has daemonised and
// answers LOADING while it reads a large saved file.
inline constexpr std::chrono::seconds kRedisReadyWait{30};
inline constexpr std::chrono::seconds kRedisReadyWaitMin{1};
inline constexpr std::chrono::seconds kRedisReadyWaitMax{600};
// The pace of the PINGs meanwhile.
inline constexpr std::chrono::milliseconds kRedisReadyPoll{200};

// The -redis.wait text as a number of seconds within the bounds.
Support::Result<std::chrono::seconds> parse_redis_wait(const std::string& text);

struct RedisSetupContext {
  Edition edition;
  std::string port = "5005";
  bool debug = false;
  LauncherLog& log;
  Support::Sleeper& sleeper;
  std::ostream& out;
  // Owns the task that waits for the server program started here.
  ChildWaiters& waiters;
  // Measures the wait for a server started here (null: the system's).
  const Support::Clock* clock = nullptr;
  std::chrono::seconds ready_wait = kRedisReadyWait;
  // The agent is stopping: the wait ends as soon as the server listens.
  std::stop_token stop = {};
  // Called as soon as a server has been started here, with the client, so
  // that a stop from then on shuts it down whatever the bring-up comes to.
  std::function<void(const SafeRedis::RedisClient&)> server_started = {};
};

// Whether a failed PING found something on the port that answers, but not
// as Redis does (an HTTP server, say): no server can be started there.
bool speaks_no_redis(const Support::Error& ping_error);

struct LocalRedis {
  SafeRedis::RedisClient rdb;
  // True when this root's server: no server answered at first and this
  // bring-up started one, or the one that answered is proven the one an
  // earlier run in this root started (server_of_this_root).
  bool started_here = false;
};

// Whether the server answering on `rdb` is the one an earlier run in this
// root (the working folder) started: the pid in kRedisPidPath (a regular
// file reached through no link) is a process of kRedisServerPath working
// in the root (prove_process), and the server says it is that process.
// Pids are reused and a found server may be anyone's: anything short of
// that proof is not this root's server.
bool server_of_this_root(const SafeRedis::RedisClient& rdb, pid_t* pid = nullptr);

// setupRedis: afterwards the local server answers on the port and the
// returned client is `rdb`. A server started here is PINGed until it answers
// PONG, at most `ready_wait` after its start: a refused or broken
// connection and a LOADING reply mean "not yet"; another error reply and a
// failed run of the server program end the wait. A failure is a start-up
// failure (logged, unless `stop` ended a LOADING wait). A server that
// answers at once is this agent's only when server_of_this_root says so.
Support::Result<LocalRedis> setupRedis(const RedisSetupContext& ctx);

// ---- the source build (redisSetup) -----------------------------------------

struct RedisSourcePaths {
  std::filesystem::path source_folder = "lib/redis/src/redis-src";
  std::filesystem::path archive = "lib/redis/src/redis-src/redis-stable.tar.gz";
  std::filesystem::path source_tree = "lib/redis/src/redis-src/redis-stable/src";
  std::filesystem::path destination = "lib/redis/src";
};

Support::Status UnzipRedis(const RedisSourcePaths& p);
Support::Status MakeRedis(const RedisSourcePaths& p);
Support::Status CopyBinaries(const RedisSourcePaths& p);
Support::Status CleanUp(const RedisSourcePaths& p);
// Copies `source` to `destination` (mode 0755) through a new file in the
// destination's folder renamed over it: a link at `destination` is replaced,
// its target left as it was.
Support::Status copyBinaryFile(const std::filesystem::path& source,
                               const std::filesystem::path& destination);

// The whole build: each step runs whatever the one before did; step errors
// are reported only with `debug`.
void build_redis_from_source(const RedisSourcePaths& p, bool debug, LauncherLog& log);

}  // namespace launcher
