#pragma once
// The launcher's main sequence: options, working directory, configuration,
// local Redis, the children of the edition, the watch loop and the stop.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BusMark.h"
#include "ChildProcess.h"
#include "Edition.h"
#include "LaterStages.h"
#include "LauncherConfig.h"
#include "LauncherLog.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Spinner.h"
#include "StorageCheck.h"
#include "Supervisor.h"

namespace launcher {

// Registers the launcher's own switches in the process-wide switch table
// (the library's are there already).
void register_launcher_switches();

// The text of the fixed instant 1257856852039812612 ns after the epoch in
// the local zone: "2009-11-10 12:40:52.039812612 +0000 UTC" on a UTC device.
std::string fixed_instant_text();

// UpdateToExecutableParentDir: into the parent of the directory holding the
// executable (links resolved).
Support::Status UpdateToExecutableParentDir(bool debug, std::ostream& out);

// The parent of dirname(argv0), made absolute.
std::filesystem::path argv_parent_dir(const std::string& argv0);

// Thrown by start-up steps whose failure ends the agent through the guard.
struct StartupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Launcher {
 public:
  explicit Launcher(Edition edition = built_edition());
  ~Launcher();

  // The whole run. Ends the process (normally through the stop sequence);
  // returns only with -debug, giving the exit status.
  int run(int argc, char** argv);

 private:
  void main_sequence(int argc, char** argv);
  void setEnvironment(const std::string& argv0);
  void postRedisSetup();
  void SetupCloseHandler();
  void correctLocalPath(const std::string& argv0);
  // Takes the agent root's lock, or ends the process when another launcher
  // holds it; then watches whether data/ and the log folder can be written.
  void hold_agent_root();
  // Says on the console, now and whenever it changes, when data/ or the log
  // folder cannot be written.
  void watch_storage();
  // Marks the bus on `rdb` as this agent's and keeps the mark, or ends the
  // process when another agent holds it (nothing was started on it). A
  // renewal that finds another agent's mark stops this agent, saying
  // nothing on the bus.
  void take_bus_mark(const SafeRedis::RedisClient& rdb);
  void checkPrerequisite();
  void launchLocalUI();
  void killLocalUI();
  void start_background_tasks();
  // The security edition: says on the console when its output's waits end.
  void start_security_waits();
  void start_main_list();
  void guard();
  // True when start-up must not go on (a stop has begun).
  bool stopping() const;
  void debug_print(const std::string& text);
  void debug_both(const std::string& text);

  Edition edition_;
  LauncherOptions options_;
  LauncherLog& log_;
  Spinner spinner_;
  std::unique_ptr<Supervisor> sup_;
  std::unique_ptr<LaterStages> later_;
  mainjason Param;
  std::string Api_key_Flag;
  std::optional<SafeRedis::RedisClient> rdb_;
  std::string JavaCommand;
  std::chrono::seconds redis_wait_{30};
  // The status the agent ends with once the watch loop has ended.
  int end_status_ = 0;
  // The lock on the agent root, held until the process ends.
  int root_lock_fd_ = -1;
  // The flush hook that stops the agent before an exit of the library.
  int exit_hook_ = 0;
  // The local console: set on the main task, stopped by whichever task runs
  // the stop.
  std::mutex ui_mutex_;  // guards ui_
  std::shared_ptr<ChildProcess> ui_;
  // Held by the Redis bring-up; the signal task takes it before it stops
  // the agent, so the stop never misses a server being started.
  std::mutex bringup_mutex_;
  BusMarkKeeper bus_mark_;
  std::jthread signal_task_;
  std::jthread purge_task_;
  std::jthread restart_task_;
  std::unique_ptr<StorageWatch> storage_;
  std::jthread storage_task_;
  std::jthread waits_task_;
  // The waiters of the local console and of the Redis server's start.
  // Last: its waiters end before the rest goes.
  ChildWaiters helpers_;
};

}  // namespace launcher
