#include "Launcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <iostream>

#include "Configuration_Core/WarmUpLength.h"
#include "EditionWaits.h"
#include "JavaCheck.h"
#include "Logging_Core/OutsideText.h"
#include "RedisBringUp.h"
#include "RedisBus.h"
#include "RootLock.h"
#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/ModelFile.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/Exit.h"

namespace launcher {
namespace launcher_file {
namespace {

constexpr const char* kLogo =
    "   ____                                 \n"
    "  / __ \\__  ______  ______   _____  _  __\n"
    " / / / / / / / __ \\/ ___/ | / / _ \\| |/_/\n"
    "/ /_/ / /_/ / /_/ / /   | |/ /  __/>  <  \n"
    "\\___\\_\\__,_/\\____/_/    |___/\\___/_/|_|  \n";

constexpr const char* kGuardPrinted =
    "Unexpected error detected, system shutting down. See logs for detail: ";
constexpr const char* kGuardLogged = "Unexpected error detected, system shutting down";

void ensure_log_dir() {
  std::error_code ec;
  std::filesystem::create_directories("data/logs", ec);
}

// Whether the edition runs the learning engine, whose model files the bus
// key enciphers.
bool runs_learning_engine(const Edition& e) {
  const auto programs = restartable_paths(e);
  return std::binary_search(programs.begin(), programs.end(), "lib/Cognira");
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A lost terminal (a dropped SSH session, a closed window) is a stop as
  // Ctrl+C is: by itself it would end the launcher at once, its programs
  // and Redis left running and the models where the run had them.
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace
}  // namespace launcher_file

void register_launcher_switches() {
  auto& s = SafeRedis::Switches();
  // The launcher reads the key from its own environment variable, which
  // comes before the switch; the programs it starts read another (the
  // library's text).
  s.add_string(SafeRedis::kSwitchApiKey, "",
               "API key of the agent (the environment variable QVX_API_KEY comes first; the key given "
               "is written into config/config.json; when both are empty: General.APIkey of the configuration)");
  s.add_bool("debug", false, "bool flag for enabling/disabling logging");
  s.add_string("redis", "5005", "to determine redis port to launch");
  s.add_string("autotuner", "", "to determine name of output csv for Tessary mode");
  s.add_string("javapath", "java", "enter absolute java path for version 17 or above");
  s.add_bool("console", false, "bool flag for enabling/disabling console");
  s.add_string("console.port", "8989", "define port for console");
  s.add_bool("disable.config.updates", false, "bool flag to disable config updates");
  s.add_string("redis.wait", std::to_string(kRedisReadyWait.count()),
               "seconds to wait for a local Redis server the launcher starts to answer (1 to 600)");
}

std::string fixed_instant_text() {
  std::time_t t = 1257856852;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return std::string(date) + ".039812612" + zone;
}

Support::Status UpdateToExecutableParentDir(bool debug, std::ostream& out) {
  if (debug) out << "Updating agent working path" << std::endl;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Support::Error::failure("failed to get executable path: " + ec.message());
  auto dir = exe.parent_path().parent_path();
  if (::chdir(dir.c_str()) != 0) {
    return Support::Error::failure("failed to change working directory to " + dir.string() + ": " +
                                   std::strerror(errno));
  }
  if (debug) out << "Agent Working Dir Path - " << dir.string() << std::endl;
  return {};
}

std::filesystem::path argv_parent_dir(const std::string& argv0) {
  std::filesystem::path dir = std::filesystem::path(argv0).parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path abs = std::filesystem::absolute(dir).lexically_normal();
  if (abs.has_parent_path() && abs.filename().empty()) abs = abs.parent_path();  // "/x/" -> "/x"
  return abs.parent_path();
}

Launcher::Launcher(Edition edition)
    : edition_(edition), log_(main_log()), spinner_(std::cout, ::isatty(STDOUT_FILENO) == 1) {
  // A launcher whose own log cannot be written says so, once per cause.
  log_.set_failure_report([this](const std::string& line) { spinner_.print_line(std::cout, line); });
}

Launcher::~Launcher() {
  log_.set_failure_report(nullptr);
  if (exit_hook_ != 0) Support::unregister_flush_hook(exit_hook_);
}

void Launcher::debug_print(const std::string& text) {
  if (options_.debug) std::cout << text << std::endl;
}

void Launcher::debug_both(const std::string& text) {
  if (!options_.debug) return;
  std::cout << text << std::endl;
  log_.ilog(text, "Info");
}

bool Launcher::stopping() const { return !sup_->keep_alive() || sup_->stop_started(); }

int Launcher::run(int argc, char** argv) {
  // Before any task starts: the stop signals go to the signal task only,
  // and a peer that hangs up never kills the launcher.
  sigset_t set = launcher_file::stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  register_launcher_switches();
  SafeRedis::Switches().parse_or_exit(argc, argv);
  auto& sw = SafeRedis::Switches();
  options_.debug = sw.get_bool("debug");
  options_.redis = sw.get_string("redis");
  options_.autotuner = sw.get_string("autotuner");
  options_.javapath = sw.get_string("javapath");
  options_.console = sw.get_bool("console");
  options_.console_port = sw.get_string("console.port");
  // It sizes a loop: refused before anything starts.
  auto wait = parse_redis_wait(sw.get_string("redis.wait"));
  if (!wait) Support::exit_with_message(2, wait.error().text);
  redis_wait_ = wait.value();

  sup_ = std::make_unique<Supervisor>(Supervisor::Context{
      edition_, options_, log_, Support::real_sleeper(), std::cout, spinner_,
      [](int status) { Support::exit_now(status); }});
  later_ = std::make_unique<LaterStages>(*sup_);
  later_->set_config(Param);
  SupervisorHooks hooks;
  hooks.pack_models = [this] { later_->pack_models(); };
  hooks.kill_local_ui = [this] { killLocalUI(); };
  hooks.shift_changed = [this] { return later_->shift_changed(); };
  hooks.switch_shift = [this] { later_->switch_shift(); };
  hooks.release_bus_mark = [this] { bus_mark_.release(); };
  sup_->set_hooks(std::move(hooks));

  try {
    main_sequence(argc, argv);
    sup_->end_application(end_status_);
  } catch (const std::exception& e) {
    log_.ilog(Logger::outside_text(e.what()), "Error");
    guard();
  } catch (...) {
    guard();
  }
  // Only with -debug does the stop sequence return.
  int status = sup_->stop_status();
  Support::flush_all();
  return status;
}

void Launcher::guard() {
  if (!sup_->stop_started()) {
    std::cout << launcher_file::kGuardPrinted << log_.file_for(std::chrono::system_clock::now()).string() << std::endl;
    log_.ilog(launcher_file::kGuardLogged, "Error");
  }
  sup_->end_application(1, StopCause::StartFailure);
}

void Launcher::main_sequence(int argc, char** argv) {
  const Edition& e = edition_;
  const std::string argv0 = argc > 0 ? argv[0] : "launcher";

  if (working_dir_rule(e) == WorkDirRule::ExecutableParent) {
    (void)UpdateToExecutableParentDir(options_.debug, std::cout);
  }
  launcher_file::ensure_log_dir();
  if (working_dir_rule(e) != WorkDirRule::ArgvParent) hold_agent_root();
  if (applies_local_overrides(e) && !later_->apply_local_overrides()) {
    sup_->end_application(0);
    return;
  }
  if (forces_security_switch(e)) (void)SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true");
  if (forces_pass_through(e)) {
    (void)SafeRedis::Switches().set(SafeRedis::kSwitchCrypto, SafeRedis::kPassThroughCrypto);
  }
  std::cout << launcher_file::kLogo << std::endl;

  setEnvironment(argv0);
  if (stopping()) return;

  SafeRedis::Intialization(argc, argv);

  // The arguments of the children: the key from outside, else the file's.
  ArgInputs inputs;
  inputs.key = !Api_key_Flag.empty() ? Api_key_Flag : Param.General.APIkey;
  inputs.port = options_.redis;
  inputs.autotuner = options_.autotuner;
  inputs.console_port = options_.console_port;
  inputs.console = options_.console;
  inputs.network = Param.Networking && Param.Networking->Enabled;
  inputs.crypto = SafeRedis::Switches().get_string(SafeRedis::kSwitchCrypto);
  inputs.root = ".";  // the children are started from the working directory
  sup_->set_arg_inputs(inputs);

  // The learning engine keys its model files with the bus key its programs
  // derive: one too short for the cipher would fail only at the end of a
  // whole training run.
  if (launcher_file::runs_learning_engine(e)) {
    if (auto st = SafeRedis::check_model_key(SafeRedis::generate_key(inputs.key, SafeRedis::device_mac_address()));
        !st) {
      std::cout << "[!] " << st.error().text << std::endl;
      throw StartupFailure(st.error().text);  // logged on its way out
    }
  }

  postRedisSetup();
  if (stopping()) return;

  if (options_.debug) {
    std::string line = "DeviceID: " + SafeRedis::device_mac_address();
    log_.ilog(line, "Info");
    std::cout << line << std::endl;
  }
  start_background_tasks();
  if (runs_shift_listener(e)) later_->start_shift_listener();

  if (auto st = later_->training_mode(); !st) {
    if (stopping()) return;
    throw StartupFailure("start-up failed: " + st.error().text);
  }
  if (stopping()) return;
  if (reports_to_watcher(e)) sup_->send_to_watcher("update");

  spinner_.set_text(" Initializing");
  if (pauses_before_main_list(e) && !sup_->pause(std::chrono::seconds(2))) return;

  start_main_list();
  if (stopping()) return;

  if (reports_to_watcher(e)) sup_->send_to_watcher("update");
  spinner_.set_text(" Everything started");
  sup_->refresh_spinner();  // a child that failed meanwhile
  log_.ilog("Everything started", "Info");
  {
    std::vector<std::string> running;
    for (const auto& [path, pid] : sup_->table().pids()) running.push_back(path);
    for (const auto& line : started_lines(e, running)) spinner_.print_line(std::cout, line);
    // The output program's log is not the user's: how long its fault
    // detection is blind after each engine start is said here.
    if (e.APM && std::find(running.begin(), running.end(), "lib/Dispatra") != running.end()) {
      const std::string line = Configuration::warm_up_console_line(
          Configuration::warm_up_messages(Param.AI_general, Param.Channels), Param.AI_general.AiFeedRate);
      if (!line.empty()) spinner_.print_line(std::cout, line);
    }
  }
  if (e.Security && !e.APM) start_security_waits();

  end_status_ = sup_->monitor_subprocesses();
}

void Launcher::start_main_list() {
  const Edition& e = edition_;
  std::vector<std::string> notices;
  auto list = main_child_list(e, Param.Outlane.TessaryExporter.Mode,
                              sup_->table().contains("lib/Featrix"), &notices);
  for (const auto& n : notices) std::cout << n << std::endl;

  auto fail = [&](const Support::Status& st) {
    if (!st && !stopping()) throw StartupFailure("start-up failed: " + st.error().text);
  };
  switch (main_start(e)) {
    case MainStart::StartList:
      fail(sup_->start_every_subprocess(list));
      if (stopping()) return;
      if (stamps_heartbeat_after_start(e)) {
        if (!sup_->pause(std::chrono::seconds(2))) return;
        SafeRedis::Set(*rdb_, "Quorvex_Nano_TS", fixed_instant_text(), 0, SafeRedis::Custom_encrypt);
      }
      break;
    case MainStart::SecurityStart:
      if (sup_->table().size() < 4) {
        fail(sup_->start_every_subprocess(list));
      } else {
        auto child = sup_->start_process("lib/Cognira");
        if (!child) fail(child.error());
      }
      break;
    case MainStart::Nothing:
      break;
  }
}

void Launcher::setEnvironment(const std::string& argv0) {
  const Edition& e = edition_;
  SetupCloseHandler();
  if (working_dir_rule(e) == WorkDirRule::ArgvParent) {
    correctLocalPath(argv0);
    launcher_file::ensure_log_dir();
    hold_agent_root();
  }
  Banner b = banner(e, kVersion);
  if (!b.printed.empty()) std::cout << b.printed << std::flush;
  if (!b.alert_line.empty()) log_.ilog(b.alert_line, "Alert");

  if (uses_console(e, options_.console)) {
    checkPrerequisite();
    if (stopping()) return;
  }

  // A key from outside is written into the configuration only when it can
  // key the learning engine's model files: one too short would fail this
  // start and every plain start after it.
  KeyCheck key_check;
  if (launcher_file::runs_learning_engine(e)) {
    key_check = [](const std::string& key) {
      return SafeRedis::check_model_key(SafeRedis::generate_key(key, SafeRedis::deviceMAC()));
    };
  }
  ReadJsonResult config = readJson(reads_apm_overlay(e),
                                   SafeRedis::Switches().get_string(SafeRedis::kSwitchApiKey),
                                   std::cout, [this](const std::string& m) { log_.ilog(m, "Error"); }, key_check);
  if (!config.faults.malformed.empty()) {
    // Read as empty, it would end later in a line that names no place.
    const std::string line = "config/config.json is not valid JSON: " + config.faults.malformed +
                             ": correct it and start the agent again";
    std::cout << "[!] " << line << std::endl;
    throw StartupFailure(line);  // logged on its way out
  }
  for (const auto& line : untaken_member_lines(config.faults)) {
    std::cout << "[!] " << line << std::endl;
    log_.ilog(line, "Error");
  }
  Param = std::move(config.record);
  Api_key_Flag = std::move(config.Api_key_Flag);
  debug_both("Config Parsed");
  if (!config.key_refused.empty()) {
    const std::string line = config.key_refused + "; the API key given is not written into config/config.json";
    std::cout << "[!] " << line << std::endl;
    throw StartupFailure(line);  // logged on its way out
  }

  if (builds_redis_from_source(e)) build_redis_from_source(RedisSourcePaths{}, options_.debug, log_);
  log_.ilog("Quorvex Starting", "Info");

  // A stop signalled meanwhile waits for the bring-up: a server started here
  // is then known to the stop, which shuts it down.
  std::lock_guard bringing_up(bringup_mutex_);
  if (stopping()) return;
  RedisSetupContext redis{e, options_.redis, options_.debug, log_, Support::real_sleeper(), std::cout, helpers_};
  redis.ready_wait = redis_wait_;
  redis.stop = sup_->stop_token();
  // From its start on, the stop shuts a server started here down, also
  // when it never comes to answer.
  redis.server_started = [this](const SafeRedis::RedisClient& client) {
    sup_->set_bus(std::make_shared<RedisBus>(client), true);
  };
  auto local = setupRedis(redis);
  if (!local) {
    if (stopping()) return;
    throw StartupFailure("local Redis not available: " + local.error().text);
  }
  rdb_ = local.value().rdb;
  // Before the bus is the stop's: a launcher refused here broadcasts
  // nothing to the other agent's programs.
  take_bus_mark(*rdb_);
  later_->set_client(*rdb_);
  sup_->set_bus(std::make_shared<RedisBus>(*rdb_), local.value().started_here);

  // The library's start-up checks that follow (no configuration file, no
  // API key) end the process on the spot with their own status and message.
  // Before that exit the agent stops in order, so that nothing started here,
  // the server above included, outlives the launcher.
  exit_hook_ = Support::register_flush_hook([this] {
    if (!sup_->stop_started()) sup_->end_application(2, StopCause::Exiting);
  });
}

void Launcher::postRedisSetup() {
  const Edition& e = edition_;
  if (starts_console_task(e)) launchLocalUI();
  if (sets_leader_master(e)) {
    SafeRedis::Set(*rdb_, "Leader_Status", "master", 0, SafeRedis::Custom_encrypt);
  } else if (runs_leader_election(e)) {
    later_->start_leader_election();
  }
  if (moves_shift_models(e)) later_->unpack_models();
  if (decides_training(e)) later_->decide_mode();
}

void Launcher::SetupCloseHandler() {
  debug_both("Closehandler set");
  signal_task_ = std::jthread([this] {
    sigset_t set = launcher_file::stop_signals();
    bool handled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The handler acts once; later signals are taken and ignored.
      if (handled) continue;
      handled = true;
      std::cout << "\n[!] Ctrl + C captured. Exiting program" << std::endl;
      log_.ilog("Ctrl + C captured. Exiting program", "Error");
      // A training run stopped before its end: the run is interrupted, and
      // the agent ends as an interrupted program does (128 + the signal).
      const bool training = later_->training_running();
      if (training) {
        std::cout << "[!] Training stopped before its end: no model was written; the next start trains again."
                  << std::endl;
        log_.ilog("Training stopped", "Error");
      }
      const int status = training ? 128 + sig : 0;
      sup_->set_signalled_status(status);
      // The stop wakes the bring-up's wait for the server, then waits for
      // the bring-up to return: a server started there is known by then.
      sup_->clear_keep_alive();
      { std::lock_guard bringing_up(bringup_mutex_); }
      sup_->end_application(status);
    }
  });
}

void Launcher::hold_agent_root() {
  RootLockRefusal refusal;
  auto fd = take_root_lock(kRootLockPath, &refusal);
  if (fd) {
    root_lock_fd_ = fd.value();
    watch_storage();
    return;
  }
  // Nothing is started and nothing stopped: the other launcher's server and
  // programs are none of this one's business.
  std::error_code ec;
  std::string message = root_lock_message(std::filesystem::current_path(ec), kRootLockPath, refusal);
  log_.ilog(message.substr(4), "Error");
  std::cout << message << std::endl;
  Support::exit_now(1);
}

void Launcher::take_bus_mark(const SafeRedis::RedisClient& rdb) {
  SafeRedis::RedisClient client = bus_mark_client(rdb.address());
  std::error_code ec;
  const BusMark me{::getpid(), std::filesystem::current_path(ec).string()};
  auto claim = claim_bus_mark(client, me, prove_launcher, Support::real_sleeper(), sup_->stop_token());
  if (!claim) {
    if (stopping()) return;
    throw StartupFailure("the bus mark " + std::string(kBusMarkKey) + " not set: " + claim.error().text);
  }
  if (!claim.value().taken) {
    // As a root in use: nothing of the other agent's is touched.
    const std::string message = bus_mark_message(options_.redis, claim.value().holder, claim.value().found);
    log_.ilog(message.substr(4), "Error");
    std::cout << message << std::endl;
    Support::exit_now(1);
  }
  BusMarkEvents events;
  events.warn = [this](const std::string& line) {
    spinner_.print_line(std::cout, line);
    log_.ilog(line.substr(4), "Error");
  };
  events.taken = [this](const std::string& line) {
    spinner_.print_line(std::cout, line);
    log_.ilog(line.substr(4), "Error");
    sup_->end_application(1, StopCause::BusTaken);
  };
  bus_mark_.keep(client, me, options_.redis, prove_launcher, Support::real_sleeper(), std::move(events));
}

void Launcher::watch_storage() {
  auto say = [this](const std::string& line) {
    spinner_.print_line(std::cout, line);
    log_.ilog(line.substr(4), line.rfind("[!]", 0) == 0 ? "Error" : "Info");
  };
  storage_ = std::make_unique<StorageWatch>(std::vector<std::filesystem::path>{"data", log_.dir()}, say);
  (void)storage_->check();
  storage_task_ = std::jthread([this](std::stop_token stop) { storage_->run(Support::real_sleeper(), stop); });
}

void Launcher::correctLocalPath(const std::string& argv0) {
  std::filesystem::path parent;
  try {
    parent = argv_parent_dir(argv0);
  } catch (const std::exception& ex) {
    throw StartupFailure(std::string("working directory not found: ") + ex.what());
  }
  (void)::chdir(parent.c_str());
  debug_both("New Wkdir path set: " + parent.string());
}

void Launcher::checkPrerequisite() {
  JavaCheckResult r = check_java(options_.javapath);
  if (r.parse_error) log_.ilog("Error parsing Java version", "Error");
  if (r.passed) {
    JavaCommand = options_.javapath;
    return;
  }
  std::cout << r.message << std::endl;
  log_.ilog(Logger::outside_text(r.message), "Error");  // holds the runtime's own output
  // The agent cannot run as asked: a failure, not a normal end.
  sup_->end_application(1, StopCause::StartFailure);
}

void Launcher::launchLocalUI() {
  if (!uses_console(edition_, options_.console)) return;
  debug_both("Launching UI on localhost:8989");
  SpawnRequest req;
  req.program = JavaCommand.empty() ? options_.javapath : JavaCommand;
  std::string key = !Api_key_Flag.empty() ? Api_key_Flag : Param.General.APIkey;
  // The console's interface takes the key as an argument.
  req.args = {"-jar", "-Dserver.port=" + options_.console_port, "lib/console.jar", "netvigil",
              "--qvx-api-key=" + key, "&"};
  auto child = helpers_.start(req, nullptr);
  if (!child) {
    log_.ilog("Local console not started: " + child.error().text, "Error");
    return;
  }
  std::lock_guard lock(ui_mutex_);
  ui_ = child.value();
}

void Launcher::killLocalUI() {
  if (!uses_console(edition_, options_.console)) return;
  debug_both("Killing UI on localhost:8989");
  std::shared_ptr<ChildProcess> ui;
  {
    std::lock_guard lock(ui_mutex_);
    ui = ui_;
  }
  if (ui) (void)ui->signal(SIGKILL);
}

void Launcher::start_security_waits() {
  if (!rdb_) return;
  SafeRedis::RedisClient client = *rdb_;
  waits_task_ = std::jthread([this, client](std::stop_token stop) {
    SafeRedis::Subscription sub = SafeRedis::Subscribe(client, "Analytics", SafeRedis::Custom_decrypt);
    EditionWaitProbes probes;
    probes.health_result = [&](std::chrono::milliseconds wait) {
      auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, wait);
      if (got) return true;
      // A failed receive (the server gone) returns at once: pace the retry.
      if (got.error().kind != Support::Error::Kind::Timeout) Support::real_sleeper().sleep_for(wait, stop);
      return false;
    };
    probes.bounds_present = [&] {
      auto got = SafeRedis::Mget(client,
                                 {"monitoring_14_UB", "monitoring_15_UB", "monitoring_16_UB", "monitoring_17_UB",
                                  "monitoring_18_UB"},
                                 SafeRedis::Custom_decrypt);
      if (!got) return false;
      for (const auto& v : got.value()) {
        if (v == "nil") return false;
      }
      return true;
    };
    watch_security_waits(probes, [this](const std::string& line) { spinner_.print_line(std::cout, line); },
                         Support::real_sleeper(), stop);
  });
}

void Launcher::start_background_tasks() {
  if (!runs_purge_and_restart_listener(edition_)) return;
  purge_task_ = std::jthread([this](std::stop_token stop) {
    run_log_purge(log_, Support::in_working_root(log_.dir().string()), Support::system_clock(),
                  Support::real_sleeper(), stop);
  });
  SafeRedis::RedisClient client = *rdb_;
  restart_task_ = std::jthread([this, client](std::stop_token stop) {
    SafeRedis::Subscription sub = SafeRedis::Subscribe(client, "Restart_module", SafeRedis::Custom_decrypt);
    sup_->run_restart_listener(
        [&](std::stop_token s) { return SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, s); },
        stop);
  });
}

}  // namespace launcher
