#pragma once
// The supervisor: starts the children of the edition, keeps the child table,
// watches the children, carries out the watchdog's restart commands, reports
// the table on `module_status`, and runs the stop sequence once.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "ChildCommand.h"
#include "ChildFailure.h"
#include "ChildProcess.h"
#include "ChildTable.h"
#include "Edition.h"
#include "LauncherLog.h"
#include "Logging_Core/Throttle.h"
#include "Spinner.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

// The launcher's own options.
struct LauncherOptions {
  bool debug = false;
  std::string redis = "5005";  // a port
  std::string autotuner;
  std::string javapath = "java";
  bool console = false;
  std::string console_port = "8989";
};

// What the supervisor says on the bus. Installed once the Redis client
// exists; before that the status reports, the broadcast and the SHUTDOWN are
// skipped.
class LauncherBus {
 public:
  virtual ~LauncherBus() = default;
  // The status message on `module_status`, through the enciphering wrapper.
  virtual void publish_status(const std::string& message) = 0;
  // "Terminate" on `Activation_Result`, plain.
  virtual void broadcast_terminate() = 0;
  // SHUTDOWN to the local server (its reply is not examined).
  virtual void shutdown_server() = 0;
};

// Steps of the stop sequence and of the watch loop that belong to parts of
// the launcher not built here (shift model sets, the local console). The
// defaults do nothing.
struct SupervisorHooks {
  std::function<void()> pack_models;       // file the loaded models under the current shift
  std::function<void()> kill_local_ui;     // stop the local console
  std::function<bool()> shift_changed;     // the requested shift differs from the loaded one
  std::function<void()> switch_shift;      // kill, file, place, decide, start again
  std::function<void()> release_bus_mark;  // delete this agent's mark on the bus
};

inline constexpr const char* kVersion = "1.5.2";

// The watchdog restarts a program that ended: at most this many restarts of
// one program within kRestartWindow; commands beyond that start nothing.
inline constexpr int kRestartsPerWindow = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};
// The status of an agent stopped by the end of a child (the watchdog's).
inline constexpr int kChildEndStopStatus = 1;

// Why the agent stops. It decides whether the stop ends the process. Only
// a local server of this root is shut down (set_bus), whatever the cause:
// one it found running may serve others (another agent is refused on it,
// but the server's owner is not this launcher).
enum class StopCause {
  // A stop signal, the end of the watch loop, a stop command.
  Requested,
  // Start-up failed.
  StartFailure,
  // As StartFailure, while the process is already ending with a status and
  // a message of its own (the library's start-up checks): the stop returns
  // and lets that exit go on.
  Exiting,
  // The bus is another agent's now (its mark took the place of this one's):
  // nothing is said on it, neither the broadcast (that agent's programs
  // would take it) nor the SHUTDOWN.
  BusTaken,
};

class Supervisor {
 public:
  struct Context {
    Edition edition;
    LauncherOptions options;
    LauncherLog& log;
    Support::Sleeper& sleeper;
    std::ostream& out;
    Spinner& spinner;
    // Ends the process (Support::exit_now in the launcher).
    std::function<void(int)> exit;
    // How long a child ran, and since when its log counts (null: the system's).
    const Support::Clock* clock = nullptr;
  };

  explicit Supervisor(Context context);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const Edition& edition() const { return ctx_.edition; }
  const LauncherOptions& options() const { return ctx_.options; }
  LauncherLog& log() { return ctx_.log; }
  std::ostream& out() { return ctx_.out; }
  Spinner& spinner() { return ctx_.spinner; }
  ChildTable& table() { return table_; }

  void set_arg_inputs(ArgInputs inputs);
  ArgInputs arg_inputs() const;
  // The flags of the argument rules, read and changed under one lock.
  ArgFlags flags() const;
  void set_train(bool train);
  void set_build_mode(bool build_mode);

  // `server_started_here`: the local server is this root's: started by
  // this launcher, or proven the one an earlier run in this root started.
  void set_bus(std::shared_ptr<LauncherBus> bus, bool server_started_here = true);
  void set_hooks(SupervisorHooks hooks);

  // startProcess: makes the file executable (unless the edition says not
  // to), builds the command, starts the child with its error output on a
  // pipe and a waiter, and records it under `path`.
  Support::Result<std::shared_ptr<ChildProcess>> start_process(const std::string& path);

  // startEverySubprocess: for each path the edition's pause, 2 s, the
  // start, the spinner text; then the status report (unless the edition does
  // not report). Stops at the first failed start (a start-up failure) or
  // when the agent is stopping.
  Support::Status start_every_subprocess(const std::vector<std::string>& list);

  // The first programs of the edition, recorded in the table; clears `train`.
  Support::Status start_first_programs();

  // sendtoWatcher: the status message with the current table.
  void send_to_watcher(const std::string& type);

  // Once the spinner says " Everything started": adds the programs whose
  // last child failed (and has not been started again) to its text.
  void refresh_spinner();

  // monitorSubprocesses: sweeps until keep_alive is cleared. Returns the
  // status the agent ends with: kChildEndStopStatus when the end of a child
  // (the watchdog's) stops the agent, which it says on the console (the end
  // itself is shown as any other), else 0.
  int monitor_subprocesses();

  // One restart command from the watchdog. A program path starts the
  // program again only when its child is not running, no shift switch is
  // under way, and it was restarted fewer than kRestartsPerWindow times in
  // the last kRestartWindow; a refused command starts nothing (its line is
  // throttled per program).
  void handle_restart_command(const std::string& text);
  // recieveWatcher: `receive` waits for the next command (deciphered); the
  // loop ends when `stop` is requested.
  void run_restart_listener(const std::function<Support::Result<std::string>(std::stop_token)>& receive,
                            std::stop_token stop);

  // The stop sequence, run once whoever calls first; a later caller waits
  // until it has finished. Ends the process with `status` (or the one a
  // stop signal asked for, see below) unless -debug or `cause` is Exiting.
  void end_application(int status, StopCause cause = StopCause::Requested);
  // A stop signal's status, given before the signal's task clears
  // keep_alive: whichever task then runs the stop ends with it (the main
  // sequence may see the stop first and call end_application itself).
  void set_signalled_status(int status) { signalled_status_.store(status); }
  // The status the stop ended with.
  int stop_status() const { return stop_status_.load(); }
  bool stop_started() const { return end_called_.load(); }

  bool keep_alive() const { return keep_alive_.load(); }
  // Clears keep_alive and wakes every pause of the supervisor.
  void clear_keep_alive();
  // Stopped when keep_alive is cleared: for pauses elsewhere in start-up.
  std::stop_token stop_token() const { return stop_source_.get_token(); }

  // A training run is under way (set by the training stages); the console
  // words feature shaping's lines for it.
  void set_training_running(bool running) { training_running_.store(running); }
  bool training_running() const { return training_running_.load(); }

  // Pauses for `d` unless the agent is stopping; false when it is.
  bool pause(std::chrono::nanoseconds d);

  // One line on the console: lines of several tasks never mix, and none
  // lands in the middle of a spinner frame.
  void say(const std::string& line);

 private:
  // What the report of a child's end needs of its start.
  struct StartFacts {
    std::vector<std::filesystem::path> logs;
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
  };
  const Support::Clock& clock() const;
  bool is_alive(const std::string& path, ChildProcess& child);
  void on_child_end(const std::string& path, const ChildEnd& end, const StartFacts& start);
  // The launcher's log line of a child that ended with an error (not by the
  // stop the user asked for).
  void log_error_end(const std::string& path, const ChildEnd& end);
  // The console line of a child that ended while the agent runs (`well`:
  // with status 0), and the line that names a child failing at every start.
  void report_end(const std::string& path, const ChildEnd& end, const StartFacts& start, bool well);
  // Why a restart of `path` is refused now; empty when it may start (the
  // restart is then counted).
  std::string restart_refusal(const std::string& path);
  void debug_line(const std::string& text);

  Context ctx_;
  mutable std::mutex inputs_mutex_;  // guards inputs_ and flags_
  ArgInputs inputs_;
  ArgFlags flags_;
  mutable std::mutex bus_mutex_;  // guards bus_, server_started_here_ and hooks_
  std::shared_ptr<LauncherBus> bus_;
  bool server_started_here_ = true;
  SupervisorHooks hooks_;
  std::atomic<bool> keep_alive_{true};
  std::atomic<bool> end_called_{false};
  std::atomic<bool> end_done_{false};
  std::atomic<bool> training_running_{false};
  std::atomic<int> stop_status_{0};
  std::atomic<int> signalled_status_{-1};  // none
  std::stop_source stop_source_;
  std::mutex failures_mutex_;  // guards streaks_ and not_running_
  FailureStreaks streaks_;
  // Paths whose last child failed, for the spinner's text.
  std::vector<std::string> not_running_;
  // Held by a shift switch; a restart command meanwhile is refused.
  std::mutex switch_mutex_;
  std::mutex restarts_mutex_;  // guards restarts_ and refusals_
  // Per program path: the times of its restarts within the window.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> restarts_;
  std::map<std::string, Logger::WarningThrottle> refusals_;
  ChildTable table_;
  // Last member: destroyed first, so waiters end before what they use goes.
  ChildWaiters waiters_;
};

}  // namespace launcher
