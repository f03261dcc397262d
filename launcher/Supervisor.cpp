#include "Supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include "FeedGapConsole.h"
#include "Logging_Core/OutsideText.h"
#include "Process.h"

namespace launcher {
namespace supervisor {
namespace {

constexpr auto kWatchPause = std::chrono::seconds(2);
constexpr auto kStartPause = std::chrono::seconds(2);
constexpr auto kReceiveRetryPause = std::chrono::seconds(1);

// How long an end by a stop signal waits for the agent's own stop before it
// counts as the end of that program alone.
constexpr auto kStopSignalGrace = std::chrono::seconds(2);

// A child ended by a signal that stops a whole group of programs.
bool stop_signalled(int status) {
  return WIFSIGNALED(status) &&
         (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGHUP);
}

// The programs whose standard output is shown on the console: the learning
// engine says there when a channel goes stale and when its readings are
// back. Of feature shaping's output only the lines about payloads that
// lack configured sensors are shown (FeedGapConsole.h); the others' output
// is not for the console.
bool shows_output(const std::string& path) { return path == "lib/Cognira"; }
bool shows_feed_gaps(const std::string& path) { return path == "lib/Featrix"; }
// Of the importer's output only its lines about payloads it discards whole.
bool shows_discards(const std::string& path) { return path == "lib/Intakor"; }

// At most this much of a refused restart command goes into the log.
constexpr std::size_t kLoggedCommandBytes = 256;

std::string logged_command(const std::string& text) {
  std::string out = Logger::outside_text(std::string_view(text).substr(0, kLoggedCommandBytes));
  if (text.size() > kLoggedCommandBytes) out += "...";
  return out;
}

// The program name shown by the spinner: the part of the path after its first '/'.
std::string after_first_slash(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace
}  // namespace supervisor

Supervisor::Supervisor(Context context) : ctx_(std::move(context)) {}

Supervisor::~Supervisor() {
  // The waiters end with their children: make sure none is left running
  // (and none waits for a stop any more).
  clear_keep_alive();
  table_.close_and_kill();
}

void Supervisor::set_arg_inputs(ArgInputs inputs) {
  std::lock_guard lock(inputs_mutex_);
  inputs_ = std::move(inputs);
}

ArgInputs Supervisor::arg_inputs() const {
  std::lock_guard lock(inputs_mutex_);
  return inputs_;
}

ArgFlags Supervisor::flags() const {
  std::lock_guard lock(inputs_mutex_);
  return flags_;
}

void Supervisor::set_train(bool train) {
  std::lock_guard lock(inputs_mutex_);
  flags_.train = train;
}

void Supervisor::set_build_mode(bool build_mode) {
  std::lock_guard lock(inputs_mutex_);
  flags_.Build_mode = build_mode;
}

void Supervisor::set_bus(std::shared_ptr<LauncherBus> bus, bool server_started_here) {
  std::lock_guard lock(bus_mutex_);
  bus_ = std::move(bus);
  server_started_here_ = server_started_here;
}

void Supervisor::set_hooks(SupervisorHooks hooks) {
  std::lock_guard lock(bus_mutex_);
  hooks_ = std::move(hooks);
}

void Supervisor::say(const std::string& line) { ctx_.spinner.print_line(ctx_.out, line); }

void Supervisor::debug_line(const std::string& text) {
  if (ctx_.options.debug) say(text);
}

void Supervisor::clear_keep_alive() {
  keep_alive_.store(false);
  stop_source_.request_stop();
}

bool Supervisor::pause(std::chrono::nanoseconds d) {
  if (!keep_alive_.load()) return false;
  return ctx_.sleeper.sleep_for(d, stop_source_.get_token()) && keep_alive_.load();
}

Support::Result<std::shared_ptr<ChildProcess>> Supervisor::start_process(const std::string& path) {
  const Edition& e = ctx_.edition;
  if (makes_files_executable(e) && path != "python3-lib/engine.py") {
    auto st = make_executable(path);
    if (!st) {
      ctx_.log.ilog(st.error().text, "Error");
      return st.error();
    }
  }

  ChildCommand cmd;
  {
    std::lock_guard lock(inputs_mutex_);
    cmd = child_command(e, path, inputs_, flags_);
  }
  if (ctx_.options.debug) {
    std::string shown = masked_command_line(cmd);
    say(path + " [" + shown.substr(std::min(shown.size(), cmd.program.size() + 1)) + "]");
    ctx_.log.ilog(shown, "Info");
  }

  SpawnRequest req;
  req.program = cmd.program;
  req.args = cmd.args;
  req.env = cmd.env;
  StartFacts facts{child_log_files(path, cmd.args), clock().steady_now(), clock().now()};
  {
    // Before the start: a child that fails at once reports after this.
    std::lock_guard lock(failures_mutex_);
    std::erase(not_running_, path);
  }
  refresh_spinner();
  ChildWaiters::OnLine on_line;
  if (supervisor::shows_output(path)) {
    on_line = [this](const std::string& line) {
      if (keep_alive_.load()) say(shown_text(line, {arg_inputs().key}));
    };
  } else if (supervisor::shows_feed_gaps(path)) {
    // One per run of the program; only its reader task calls it.
    on_line = [this, gaps = std::make_shared<FeedGapConsole>()](const std::string& line) {
      if (!keep_alive_.load()) return;
      if (auto shown = gaps->line(line, training_running())) say(shown_text(*shown, {arg_inputs().key}));
    };
  } else if (path == "lib/Dispatra" && ctx_.edition.CV && !ctx_.edition.APM && !ctx_.edition.Security) {
    // Of the vision road's output only the images it cannot take.
    on_line = [this](const std::string& line) {
      if (!keep_alive_.load()) return;
      if (auto shown = vision_output_console_line(line)) say(shown_text(*shown, {arg_inputs().key}));
    };
  } else if (supervisor::shows_discards(path)) {
    on_line = [this](const std::string& line) {
      if (!keep_alive_.load()) return;
      if (auto shown = importer_console_line(line, training_running())) say(shown_text(*shown, {arg_inputs().key}));
    };
  }
  auto child = table_.start_and_record(path, [&]() {
    return waiters_.start(
        req, [this, path, facts](const ChildEnd& end) { on_child_end(path, end, facts); }, std::move(on_line));
  });
  if (!child) {
    say(child.error().text + " ");
    ctx_.log.ilog("failed to start " + path + ": " + child.error().text, "Error");
    return child.error();
  }
  return child;
}

void Supervisor::refresh_spinner() {
  std::string failed;
  {
    std::lock_guard lock(failures_mutex_);
    for (const auto& p : not_running_) failed += (failed.empty() ? "" : ", ") + p;
  }
  const std::string started = " Everything started";
  if (ctx_.spinner.text().rfind(started, 0) != 0) return;
  ctx_.spinner.set_text(failed.empty() ? started : started + "; not running: " + failed);
}

const Support::Clock& Supervisor::clock() const {
  return ctx_.clock != nullptr ? *ctx_.clock : Support::system_clock();
}

void Supervisor::on_child_end(const std::string& path, const ChildEnd& end, const StartFacts& start) {
  const bool well = ended_well(end.status);
  if (well) {
    std::lock_guard lock(failures_mutex_);
    streaks_.ended_well(path);
  }
  if (!keep_alive_.load()) {
    if (!well) ctx_.log.ilog("Ending " + path, "Info");
    return;
  }
  const bool by_launcher = end.child && end.child->killed_by_launcher();
  // A stop signal reaches every program of the terminal's group (Ctrl+C) or
  // of the service together with the launcher, and a program that takes it
  // may end with status 0: that end is the agent's stop, which the user
  // asked for, unless the stop does not follow.
  if (!by_launcher && (well || supervisor::stop_signalled(end.status)) && !pause(supervisor::kStopSignalGrace)) {
    ctx_.log.ilog("Ending " + path, "Info");
    return;
  }
  if (!well) log_error_end(path, end);
  // Killed by the launcher itself (a shift switch): no end of its own.
  if (by_launcher) return;
  report_end(path, end, start, well);
}

void Supervisor::log_error_end(const std::string& path, const ChildEnd& end) {
  // The child's own text: one log line whatever it holds, the key masked.
  const std::string error_output = shown_text(end.error_output, {arg_inputs().key}, std::string::npos);
  ctx_.log.ilog("An error occured for file " + path + " with error: " + error_output, "Error");
  if (ctx_.options.debug) {
    say("Error: " + path + " " + error_output);
    ctx_.log.ilog("Error: " + path + error_output, "Error");
  }
}

void Supervisor::report_end(const std::string& path, const ChildEnd& end, const StartFacts& start, bool well) {
  const EndDetail detail = end_detail(end.status, start.logs, start.wall, end.error_output, {arg_inputs().key});
  const std::string line = failure_line(path, describe_wait_status(end.status), detail.text, detail.log);
  int streak = 0;
  {
    std::lock_guard lock(failures_mutex_);
    if (!well) streak = streaks_.failed(path, clock().steady_now() - start.steady);
    if (std::find(not_running_.begin(), not_running_.end(), path) == not_running_.end()) {
      not_running_.push_back(path);
    }
  }
  say(line);
  ctx_.log.ilog(line.substr(4), "Error");
  if (streak == kFailuresAtStartInARow) {
    const std::string named = cannot_run_line(path, detail.log);
    say(named);
    ctx_.log.ilog(named.substr(4), "Error");
  }
  refresh_spinner();
}

Support::Status Supervisor::start_every_subprocess(const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& path = list[i];
    auto wait = pause_before_start(ctx_.edition, path);
    if (wait.count() > 0 && !pause(wait)) return Support::Error::failure("the agent is stopping");
    if (!pause(supervisor::kStartPause)) return Support::Error::failure("the agent is stopping");
    auto child = start_process(path);
    if (!child) return child.error();
    ctx_.spinner.set_text(" starting subprocess " + std::to_string(i) + ": " + supervisor::after_first_slash(path));
    ctx_.log.ilog("starting subprocess " + std::to_string(i), "Info");
  }
  if (reports_to_watcher(ctx_.edition)) send_to_watcher("update");
  return {};
}

Support::Status Supervisor::start_first_programs() {
  std::vector<pid_t> pids;
  for (const auto& path : first_programs(ctx_.edition)) {
    if (!keep_alive_.load()) return Support::Error::failure("the agent is stopping");
    auto child = start_process(path);
    if (!child) return child.error();
    pids.push_back(child.value()->pid());
  }
  const Edition& e = ctx_.edition;
  if (e.APM && !e.Security && !e.Tessary && !e.AppPM && !e.CV) {
    if (ctx_.options.debug && pids.size() >= 2) {
      say("Started Intakor, Featrix with PID: " + std::to_string(pids[0]) + " " + std::to_string(pids[1]));
    }
    set_train(false);
  }
  return {};
}

void Supervisor::send_to_watcher(const std::string& type) {
  std::shared_ptr<LauncherBus> bus;
  {
    std::lock_guard lock(bus_mutex_);
    bus = bus_;
  }
  if (!bus) return;
  auto message = status_message(type, table_.pids());
  if (!message) {
    ctx_.log.ilog("status message not built: " + message.error().text, "Error");
    return;
  }
  bus->publish_status(message.value());
}

bool Supervisor::is_alive(const std::string& path, ChildProcess& child) {
  (void)path;
  auto st = child.signal(0);
  if (st) return true;
  if (ctx_.options.debug) {
    say("[!] process.Signal on pid " + std::to_string(child.pid()) + " returned: " + st.error().text);
  }
  ctx_.log.ilog("process signal error: " + st.error().text, "Error");
  return false;
}

int Supervisor::monitor_subprocesses() {
  const Edition& e = ctx_.edition;
  while (keep_alive_.load() && !end_called_.load()) {
    bool any_alive = false;
    bool new_sweep = false;
    for (const auto& [path, child] : table_.snapshot()) {
      if (!keep_alive_.load() || end_called_.load()) return 0;
      if (is_alive(path, *child)) {
        any_alive = true;
        SupervisorHooks hooks;
        {
          std::lock_guard lock(bus_mutex_);
          hooks = hooks_;
        }
        if (checks_shift_change(e) && hooks.shift_changed && hooks.shift_changed()) {
          if (hooks.switch_shift) {
            std::lock_guard switching(switch_mutex_);
            hooks.switch_shift();
          }
          if (!keep_alive_.load() || end_called_.load()) return 0;  // a switch cut short by the stop
          // The spinner showed the last program started: it shows the
          // running state again.
          ctx_.spinner.set_text(" Everything started");
          refresh_spinner();
          say("[*] Everything started.");
          ctx_.log.ilog("Everything started", "Info");
          new_sweep = true;
          break;
        }
        pause(supervisor::kWatchPause);
      } else {
        debug_line("Failed subprocess " + path);
        ctx_.log.ilog("Failed subprocess " + path, "Error");
        if (death_stops_agent(e, path)) {
          const std::string how = child->exited() ? describe_wait_status(child->status()) : "not found";
          const bool watchdog = path == "lib/Watcher" || path == "lib\\Watcher.exe";
          const std::string line = agent_stops_line(path, how, watchdog, kChildEndStopStatus);
          say(line);
          ctx_.log.ilog(line.substr(4), "Error");
          clear_keep_alive();
          return kChildEndStopStatus;
        }
      }
    }
    // A sweep that found nothing alive (or an empty table) still paces itself.
    if (!any_alive && !new_sweep) pause(supervisor::kWatchPause);
  }
  return 0;
}

void Supervisor::handle_restart_command(const std::string& text) {
  if (text == "update_terminate") {
    ctx_.log.ilog("Ending due to package update", "Info");
    table_.erase("lib/Watcher");
    clear_keep_alive();
    return;
  }
  if (text == "terminate") {
    ctx_.log.ilog("Ending due to modules continuously terminatinig", "Error");
    clear_keep_alive();
    return;
  }
  if (text.empty()) {
    ctx_.log.ilog("Restart command without a program ignored", "Error");
    return;
  }
  // Only programs this edition runs: a command naming another edition's
  // program (or anything else) starts nothing.
  const auto known = restartable_paths(ctx_.edition);
  bool is_known = std::binary_search(known.begin(), known.end(), text) || table_.contains(text);
  if (!is_known) {
    ctx_.log.ilog("Restart command for an unknown program ignored: " + supervisor::logged_command(text), "Error");
    return;
  }
  // A switch kills and starts every program itself: a start beside it
  // would be a second copy.
  std::unique_lock switching(switch_mutex_, std::try_to_lock);
  std::string refusal = switching.owns_lock() ? restart_refusal(text) : "a shift switch is under way";
  if (!refusal.empty()) {
    Logger::WarningThrottle::Decision d;
    {
      std::lock_guard lock(restarts_mutex_);
      d = refusals_[text].admit(clock().steady_now());
    }
    if (d.write) ctx_.log.ilog("Restart of " + text + " refused: " + refusal + d.suffix(), "Error");
    return;
  }
  ctx_.log.ilog("Restarting module: " + text, "Info");
  auto child = start_process(text);
  if (!child) {
    ctx_.log.ilog("Restart of " + text + " failed: " + child.error().text, "Error");
    return;
  }
  send_to_watcher("update");
}

std::string Supervisor::restart_refusal(const std::string& path) {
  // The command is meant for a program that ended: a second copy beside a
  // running one would take every message twice.
  for (const auto& [p, child] : table_.snapshot()) {
    if (p == path && !child->exited()) return "it is running (pid " + std::to_string(child->pid()) + ")";
  }
  const auto now = clock().steady_now();
  std::lock_guard lock(restarts_mutex_);
  auto& times = restarts_[path];
  while (!times.empty() && now - times.front() >= kRestartWindow) times.pop_front();
  if (static_cast<int>(times.size()) >= kRestartsPerWindow) {
    return std::to_string(kRestartsPerWindow) + " restarts in the last " + std::to_string(kRestartWindow.count()) +
           " s";
  }
  times.push_back(now);
  return {};
}

void Supervisor::run_restart_listener(
    const std::function<Support::Result<std::string>(std::stop_token)>& receive,
    std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto message = receive(stop);
    if (stop.stop_requested()) return;
    if (!message) {
      // A failed receive carries no command; try again after a pause. Once
      // the agent stops, the server going away is expected.
      if (keep_alive_.load()) {
        ctx_.log.ilog("Restart_module receive error: " + Logger::outside_text(message.error().text), "Error");
      }
      ctx_.sleeper.sleep_for(supervisor::kReceiveRetryPause, stop);
      continue;
    }
    handle_restart_command(message.value());
  }
}

void Supervisor::end_application(int status, StopCause cause) {
  bool expected = false;
  if (!end_called_.compare_exchange_strong(expected, true)) {
    // Another task runs the stop: wait for it (it ends the process unless -debug).
    end_done_.wait(false);
    return;
  }
  const int signalled = signalled_status_.load();
  if (signalled >= 0) status = signalled;
  stop_status_.store(status);
  ctx_.spinner.stop();
  clear_keep_alive();

  for (const auto& failure : table_.close_and_kill()) {
    if (ctx_.options.debug) {
      say(failure);
      ctx_.log.ilog(failure, "Error");
    }
  }

  std::shared_ptr<LauncherBus> bus;
  SupervisorHooks hooks;
  bool shut_server_down = true;
  {
    std::lock_guard lock(bus_mutex_);
    bus = bus_;
    hooks = hooks_;
    // A server found running is left to whoever runs it.
    shut_server_down = server_started_here_;
  }
  // terminateModules: after the kills, so it reaches module programs that are
  // not in the table.
  ctx_.log.ilog("Terminating modules", "Info");
  if (cause == StopCause::BusTaken) bus.reset();
  if (bus) bus->broadcast_terminate();
  if (moves_shift_models(ctx_.edition) && hooks.pack_models) hooks.pack_models();
  if (uses_console(ctx_.edition, ctx_.options.console) && hooks.kill_local_ui) hooks.kill_local_ui();
  if (hooks.release_bus_mark) hooks.release_bus_mark();
  if (bus && shut_server_down) bus->shutdown_server();

  ctx_.log.ilog("Quorvex ended", "Alert");
  say("[*] Quorvex ended");
  end_done_.store(true);
  end_done_.notify_all();
  if (!ctx_.options.debug && cause != StopCause::Exiting) ctx_.exit(status);
}

}  // namespace launcher
