#pragma once
// A temporary agent root for running the launcher: bin/, lib/, config/,
// data/ (with data/logs), recording stub programs in lib/, and a
// lib/redis/src/redis-server that runs the system's redis-server on the port
// the launcher asks for (no persistence, a pid file the fixture uses to end
// it). The destructor ends that server if it still runs and removes the tree.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace TestSupport {

// What a stub program does once it has recorded its start.
struct StubBehaviour {
  int exit_code = -1;         // -1: stay alive until killed; otherwise exit with it
  std::string stderr_text;    // written to standard error first
  int train_exit_code = -1;   // >= 0: a run whose first argument is "-train" exits with it
  std::string train_shell = {};  // shell commands such a run executes first (in the launcher's folder)
  std::string stdout_text = {};  // written to standard output after the record (not by a "-train" run)
};

// One recorded start of a stub.
struct StubStart {
  std::string path;                         // as started, e.g. "lib/Cognira"
  pid_t pid = 0;
  std::vector<std::string> args;            // after the program name
  std::map<std::string, std::string> env;
};

class AgentRoot {
 public:
  AgentRoot();
  ~AgentRoot();
  AgentRoot(const AgentRoot&) = delete;
  AgentRoot& operator=(const AgentRoot&) = delete;

  const std::filesystem::path& root() const { return dir_->path(); }
  std::filesystem::path path(const std::string& relative) const { return root() / relative; }

  // Copies the launcher binary to bin/launcher.
  void install_launcher(const std::filesystem::path& binary);
  // lib/<name>: a script that records its arguments, environment and pid,
  // then behaves as asked.
  void add_stub(const std::string& name, StubBehaviour behaviour = {});
  // lib/redis/src/redis-server (a wrapper around the system's server that
  // also records its arguments) and lib/redis/src/redis-cli.
  void add_redis_wrapper();
  // lib/redis/src/redis-server and redis-cli as links to the system's (as an
  // installed root has them): the server runs with the launcher's arguments
  // alone (its pid file data/redis-server.pid included), records nothing,
  // and is the program its process runs.
  void add_redis_links();
  // A lib/redis/src/redis-server that records its arguments and exits 0
  // without starting anything.
  void add_silent_redis_stub();
  // Writes `relative` (e.g. "config/config.json").
  void write(const std::string& relative, const std::string& content) const;
  std::string read(const std::string& relative) const;

  // Starts of the stubs, in start order.
  std::vector<StubStart> starts() const;
  std::vector<StubStart> starts_of(const std::string& path) const;
  // The arguments the redis-server wrapper was run with (one entry per run).
  std::vector<std::vector<std::string>> redis_runs() const;
  // Today's launcher log (all dated launcher logs joined).
  std::string launcher_log() const;

  // Ends the server the wrapper or the links started, if it runs (waits
  // until it is gone).
  void stop_redis();

 private:
  std::unique_ptr<TempDir> dir_;
};

}  // namespace TestSupport
