#include "LaterStages.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "BusKeyCheck.h"
#include "Configuration_Core/ImporterChoice.h"
#include "Launcher.h"
#include "ChildCommand.h"
#include "LeaderElection.h"
#include "LocalOverrides.h"
#include "Logging_Core/OutsideText.h"
#include "ModelFit.h"
#include "Process.h"
#include "UnfitModels.h"
#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Supervisor.h"
#include "ZooKeeperLog.h"

namespace launcher {
namespace fs = std::filesystem;
namespace later_stages {
namespace {

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Waits for a run started with spawn_process; its wait status.
Support::Result<int> wait_run(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Support::Error::failure(std::string("wait: ") + std::strerror(errno));
  }
  return status;
}

// A training run talks to the programs that feed it (and, for the engine,
// to the root-cause run that waits for its end) under the same bus names:
// when the launcher runs in pass-through, so must the runs it executes,
// as the children of its table do. (The Tessary runs carry the pass-through
// value in their own arguments.)
void pass_crypto_on(const ArgInputs& inputs, std::vector<std::string>& args) {
  if (inputs.crypto == SafeRedis::kPassThroughCrypto) {
    args.insert(args.end(), {"-crypto", SafeRedis::kPassThroughCrypto});
  }
}

// A stop signal ends a training run together with the launcher (Ctrl+C
// reaches the terminal's whole group): the run was stopped, not failed.
bool stop_signalled(const Support::Result<int>& status) {
  return status && WIFSIGNALED(status.value()) &&
         (WTERMSIG(status.value()) == SIGINT || WTERMSIG(status.value()) == SIGTERM ||
          WTERMSIG(status.value()) == SIGHUP);
}

// How long a training run stopped by a stop signal waits for the agent's
// own stop before that end counts as a failure of the run.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace
}  // namespace later_stages

LaterStages::LaterStages(Supervisor& supervisor)
    : sup_(supervisor),
      console_(supervisor.spinner(), supervisor.out()),
      shifts_("data/models", supervisor.log(), console_) {}

LaterStages::~LaterStages() = default;

bool LaterStages::apply_local_overrides() {
  EnvLookup env = process_environment();
  updateConfigJson(env, "config", sup_.log());
  return agent_enabled(env, sup_.out());
}

void LaterStages::start_leader_election() {
  if (!client_) return;
  SafeRedis::RedisClient client = *client_;
  // Without an endpoint or a session the agent runs on as no leader (the
  // key may hold a "master" the server restored from before a restart).
  if (!config_ || !config_->zookeeper || config_->zookeeper->endpoint.empty()) {
    SafeRedis::Set(client, "Leader_Status", "slave", 0, SafeRedis::Custom_encrypt);
    sup_.log().ilog("Leader election not run: no zookeeper.endpoint in the configuration", "Error");
    return;
  }
  LauncherLog& log = sup_.log();
  route_zookeeper_log([&log](const std::string& line) { log.ilog(line, "Error"); });
  std::string endpoint = config_->zookeeper->endpoint;
  election_task_ = std::jthread([this, client, endpoint] {
    LeaderElection election(
        endpoint, console_,
        [&](const std::string& role) { SafeRedis::Set(client, "Leader_Status", role, 0, SafeRedis::Custom_encrypt); },
        Support::real_sleeper());
    auto st = election.run(sup_.stop_token());
    if (!st) sup_.log().ilog("Leader election not run: " + Logger::outside_text(st.error().text), "Error");
  });
}

void LaterStages::start_shift_listener() {
  if (!client_) return;
  SafeRedis::RedisClient client = *client_;
  shift_task_ = std::jthread([this, client] {
    // handleRoutinePanic: a failure inside the listener stops the agent.
    try {
      SafeRedis::Subscription sub(client, "Operation");
      // The task ends with keep_alive: the agent's stop token.
      shifts_.listen([&](std::stop_token s) { return sub.receive(s); }, Support::real_sleeper(), sup_.stop_token(),
                     [&] { return sub.receive_for(std::chrono::milliseconds(0)); }, [&] { return sub.open(); });
    } catch (const std::exception& e) {
      sup_.clear_keep_alive();
      sup_.log().ilog(std::string("Recovering from: ") + Logger::outside_text(e.what()), "Error");
      if (sup_.options().debug) console_ << e.what() << std::endl;
      console_ << "[*] See logs for detail: " << sup_.log().file_for(std::chrono::system_clock::now()).string()
                 << std::endl;
    }
  });
}

ModeInputs LaterStages::mode_inputs() const {
  ModeInputs in;
  const Edition& e = sup_.edition();
  in.CV = e.CV;
  in.model_present = later_stages::exists("data/models/model_1");
  in.root_cause_present = later_stages::exists("data/roots/1/types/Normal/signature.csv");
  if (config_) {
    in.is_build_model = config_->AI_general.IsBuildModel;
    in.mode = config_->Outlane.TessaryExporter.Mode;
    for (const auto& g : config_->Health_groups) in.root_cause_enabled = in.root_cause_enabled || g.RootCause.Enabled;
    if (config_->ComputerVision) {
      in.vision_is_build_model = config_->ComputerVision->IsBuildModel;
      // No image source: no vision model, so training.
      const auto& sources = config_->ComputerVision->ImageSources;
      in.vision_model_present =
          !sources.empty() && later_stages::exists("data/models/CV/" + sources.front().AssetID + "/CVmodel.pt");
    }
  }
  return in;
}

bool LaterStages::fit_decides(const ModeInputs& in) const {
  const Edition& e = sup_.edition();
  return config_ && e.APM && !e.Security && !e.CV && !in.is_build_model && in.mode == 0;
}

std::string LaterStages::engine_bus_key() const {
  // The key of the engine: the API key handed to the children.
  return SafeRedis::generate_key(sup_.arg_inputs().key, SafeRedis::device_mac_address());
}

Support::Status LaterStages::set_fits(const fs::path& dir) const {
  ModelShape shape{config_->Channels, config_->AI_general.SplitCounter, config_->AI_general.BoundsLimit};
  const std::string key = engine_bus_key();
  if (auto st = models_fit(dir.string() + "/", shape, key); !st) return st;
  // The files decipher under the key's first bytes only; the check covers
  // all of it.
  return bus_key_fits(dir.string(), key);
}

std::string LaterStages::models_misfit(const ModeInputs& in) const {
  if (!fit_decides(in) || !in.model_present) return {};
  auto fit = set_fits("data/models");
  return fit ? std::string() : fit.error().text;
}

std::optional<fs::path> LaterStages::take_back_fitting_set(const fs::path& just_moved) {
  auto found = newest_fitting_unfit_set(
      "data/models", [&](const fs::path& folder) { return folder != just_moved && set_fits(folder).ok(); });
  if (!found) return std::nullopt;
  if (auto st = take_back_unfit_set("data/models", *found); !st) {
    const std::string line = "Models that fit the API key and the channel list lie in " + found->string() +
                             "/ but cannot be taken back (" + Logger::outside_text(st.error().text) +
                             "): they are trained anew.";
    console_ << "[!] " << line << std::endl;
    sup_.log().ilog(line, "Error");
    return std::nullopt;
  }
  return found;
}

void LaterStages::decide_mode() {
  ModeInputs in = mode_inputs();
  // Models the engine could not load count as missing: a training run
  // instead of an engine that ends at every start.
  const std::string misfit = models_misfit(in);
  const std::string why = "Models do not fit the API key or the channel list (" + Logger::outside_text(misfit) + ")";
  fs::path moved_to;
  if (!misfit.empty()) {
    // They may fit another key (a mistyped one given this time): kept
    // aside, never trained over.
    auto folder = move_unfit_models("data/models", std::chrono::system_clock::now());
    if (!folder) {
      const std::string line = why + " and cannot be moved aside (" + Logger::outside_text(folder.error().text) +
                               "): nothing is trained over them. Move the files of data/models/ away, then start "
                               "again.";
      console_ << "[!] " << line << std::endl;
      sup_.log().ilog(line, "Error");
      throw StartupFailure(line);
    }
    in.model_present = false;
    moved_to = folder.value();
  }
  // A set kept aside at an earlier start (a mistyped key since corrected)
  // serves instead of a training run.
  std::optional<fs::path> taken_back;
  if (fit_decides(in) && !in.model_present) {
    taken_back = take_back_fitting_set(moved_to);
    in.model_present = taken_back.has_value();
  }
  if (!misfit.empty()) {
    const std::string line =
        why + ": they are moved to " + moved_to.string() + (taken_back ? "/." : "/ and trained anew.");
    console_ << "[!] " << line << std::endl;
    sup_.log().ilog(line, "Info");
  }
  if (taken_back) {
    const std::string line = "Models that fit the API key and the channel list, moved aside at an earlier start, "
                             "are taken back from " + taken_back->string() + "/: they are not trained anew.";
    console_ << "[*] " << line << std::endl;
    sup_.log().ilog(line, "Info");
  }
  ModeDecision d = model_available(in, flags_);
  if (misfit.empty() && d.models_missing) {
    if (sup_.options().debug) console_ << "Model files missing. Setting to Training mode." << std::endl;
    sup_.log().ilog("Model files missing. Setting to Training mode.", "Info");
  }
  console_ << d.printed << std::endl;
  for (const auto& line : d.logged) sup_.log().ilog(line, "Info");
  flags_ = d.flags;
  engine_training_ = d.engine_training;
  sup_.set_build_mode(flags_.Build_mode);
}

bool LaterStages::training_due() const {
  const Edition& e = sup_.edition();
  bool asked = flags_.Build_mode || (config_ && (e.CV ? (config_->ComputerVision && config_->ComputerVision->IsBuildModel)
                                                      : config_->AI_general.IsBuildModel));
  int mode = config_ ? config_->Outlane.TessaryExporter.Mode : 0;
  return asked && mode != 1 && !e.AppPM;
}

// executeMode.
static void execute_mode(Supervisor& sup, std::ostream& console, ModeFlags& flags) {
  console << "Execute Mode set" << std::endl;
  flags.Build_mode = false;
  sup.set_build_mode(false);
}

bool LaterStages::training_running() const { return sup_.training_running(); }

Support::Status LaterStages::training_mode() {
  const Edition& e = sup_.edition();
  sup_.table().clear();
  if (e.CV) return vision_training();
  if (auto st = sup_.start_first_programs(); !st) return st;
  sup_.spinner().start();
  if (training_due()) {
    sup_.set_training_running(true);
    Support::Status st;
    if (e.APM && !e.Security) st = apm_training();
    else if (e.Security && !e.APM) st = security_training();
    sup_.set_training_running(false);
    if (!st) return st;
  }
  if (e.Security && !e.APM && client_) {
    SafeRedis::Set(*client_, "Normara_R", "1", 0, SafeRedis::Custom_encrypt);
    SafeRedis::Set(*client_, "Normara_U", "2", 0, SafeRedis::Custom_encrypt);
    SafeRedis::Set(*client_, "Normara_L", "0", 0, SafeRedis::Custom_encrypt);
  }
  return {};
}

Support::Status LaterStages::apm_training() {
  const Edition& e = sup_.edition();
  LauncherLog& log = sup_.log();
  const std::string redis_at = "-redis=localhost:" + sup_.options().redis;
  const bool root_cause = flags_.RC_enabled && flags_.RootCause_train;

  if (!e.Tessary) {
    for (const char* p : {"lib/Cognira", "lib/Analyra"}) {
      if (std::string(p) == "lib/Analyra" && !root_cause) continue;
      if (auto st = make_executable(p); !st) {
        log.ilog(st.error().text, "Error");
        return st;
      }
    }
  }

  std::optional<pid_t> rc_run;
  Support::Error rc_start_error = Support::Error::failure("not started");
  if (root_cause) {
    SpawnRequest rc;
    rc.program = "lib/Analyra";
    if (e.Tessary) rc.args = {"-train", "-tessary", kPassCrypto, redis_at};
    else if (e.NQOS) rc.args = {"-train", "-nqos", redis_at};
    else rc.args = {"-train", redis_at};
    if (!e.Tessary) later_stages::pass_crypto_on(sup_.arg_inputs(), rc.args);
    auto pid = spawn_process(rc);
    if (pid) {
      rc_run = pid.value();
    } else {
      rc_start_error = pid.error();
      log.ilog("Failed to start Analytics training :" + pid.error().text, "Error");
    }
  }

  sup_.spinner().set_text(" ");
  sup_.spinner().pause_drawing();

  SpawnRequest engine;
  engine.program = "lib/Cognira";
  if (e.Tessary) {
    engine.args = {"-train", kPassCrypto, redis_at};
    auto pid = spawn_process(engine);
    if (!pid) log.ilog("Failed to start Cognira training :" + pid.error().text, "Error");
    if (auto child = sup_.start_process("lib/Featrix"); !child) return child.error();
    if (!sup_.pause(std::chrono::seconds(1))) return Support::Error::failure("the agent is stopping");
    if (auto child = sup_.start_process("lib/Intakor"); !child) return child.error();
    Support::Status ended = pid ? training_ended(later_stages::wait_run(pid.value()), "Error training Engine ")
                                : Support::Status(pid.error());
    if (!ended) {
      if (!pid) log.ilog("Error training Engine " + ended.error().text, "Error");
      return ended;
    }
  } else if (root_cause && !engine_training_) {
    // The engine's models fit: a training run would replace them. Only the
    // root cause's Normal type is trained, from the feed's cycles.
    const char* line = "Root cause: training the Normal type from the machine's cycles; the learning engine's "
                       "models are kept";
    console_ << line << std::endl;
    log.ilog(line, "Info");
  } else {
    // The engine says nothing until the first readings arrive: a wrong
    // topic would leave the console silent.
    if (config_) {
      const std::string from = Configuration::importer_sources_text(config_->Importer);
      if (!from.empty()) {
        const std::string line = "The training waits for its first readings: " + from;
        console_ << "[*] " << line << std::endl;
        log.ilog(line, "Info");
      }
    }
    engine.args = {"-train"};
    if (e.NQOS) engine.args.emplace_back("-nqos");
    engine.args.push_back(redis_at);
    later_stages::pass_crypto_on(sup_.arg_inputs(), engine.args);
    // The run writes to the launcher's own console.
    engine.stdout_fd = STDOUT_FILENO;
    engine.stderr_fd = STDERR_FILENO;
    auto pid = spawn_process(engine);
    Support::Status ended = pid ? training_ended(later_stages::wait_run(pid.value()), "Training error!", true)
                                : Support::Status(pid.error());
    if (!ended) {
      if (!pid) {
        console_ << "Training error! " << ended.error().text << std::endl;
        log.ilog("Training error!" + ended.error().text, "Error");
      }
      return ended;
    }
    // Beside the new set: the check of the whole bus key, which the model
    // files' cipher covers only in part. Without it the set is judged by
    // its files alone, as an older set is.
    if (auto st = write_bus_key_check("data/models", engine_bus_key()); !st) {
      const std::string line = "The check of the bus key is not written beside the models (" +
                               Logger::outside_text(st.error().text) +
                               "): a later start with another API key whose bus key begins alike is not noticed";
      console_ << "[!] " << line << std::endl;
      log.ilog(line, "Error");
    }
  }

  if (root_cause) {
    Support::Status ended = rc_run ? training_ended(later_stages::wait_run(*rc_run), "Error training RootCause ")
                                   : Support::Status(rc_start_error);
    if (!ended) {
      if (!rc_run) log.ilog("Error training RootCause " + ended.error().text, "Error");
      return ended;
    }
    log.ilog("Root Cause training complete", "Info");
  }
  execute_mode(sup_, console_, flags_);
  console_ << "Training complete!\n" << std::endl;
  sup_.spinner().resume_drawing();
  log.ilog("Training complete!", "Info");
  return {};
}

Support::Status LaterStages::security_training() {
  LauncherLog& log = sup_.log();
  if (!sup_.pause(std::chrono::seconds(3))) return Support::Error::failure("the agent is stopping");
  if (client_) {
    auto set = [&](const std::string& key, const std::string& value) {
      SafeRedis::Set(*client_, key, value, 0, SafeRedis::Custom_encrypt);
    };
    set("Quorvex_Nano_TS", fixed_instant_text());
    set("1_HS", "1");
    set("2_HS", "1");
    set("QVX", "");
    auto bounds = [&](const std::string& prefix, int i) {
      set(prefix + std::to_string(i) + "_U", "2");
      set(prefix + std::to_string(i) + "_L", "0");
      set(prefix + std::to_string(i) + "_R", "1");
    };
    for (int i = 0; i <= 13; ++i) bounds("security_", i);
    for (int i = 14; i <= 19; ++i) bounds("monitoring_", i);
    set("Normara_R", "1");
    set("Normara_U", "2");
    set("Normara_L", "0");
  }
  if (auto st = sup_.start_every_subprocess({"lib/Normara", "lib/Analyra", "lib/Outlane", "lib/Sensors", "lib/Exporter"});
      !st) {
    return st;
  }
  sup_.spinner().set_text(" ");
  if (!sup_.pause(std::chrono::seconds(4))) return Support::Error::failure("the agent is stopping");
  sup_.spinner().pause_drawing();
  if (!sup_.edition().Tessary) {
    if (auto st = make_executable("lib/Cognira"); !st) {
      log.ilog(st.error().text, "Error");
      return st;
    }
  }
  SpawnRequest engine;
  engine.program = "lib/Cognira";
  engine.args = {"-train", "-security"};
  if (config_ && config_->Networking && config_->Networking->Enabled) engine.args.emplace_back("-network");
  if (!sup_.edition().Tessary) later_stages::pass_crypto_on(sup_.arg_inputs(), engine.args);
  engine.stdout_fd = STDOUT_FILENO;
  engine.stderr_fd = STDERR_FILENO;
  auto pid = spawn_process(engine);
  console_ << "Cognira starting training" << std::endl;
  log.ilog("Training started", "Info");
  Support::Status ended =
      pid ? training_ended(later_stages::wait_run(pid.value()), "Training error!", true) : Support::Status(pid.error());
  if (!ended) {
    if (!pid) {
      console_ << "Training error!" << std::endl;
      log.ilog(ended.error().text, "Error");
    }
    return ended;
  }
  execute_mode(sup_, console_, flags_);
  if (client_) SafeRedis::Set(*client_, "HS_Reset", "1", 0, SafeRedis::Custom_encrypt);
  console_ << "Training complete!\n" << std::endl;
  sup_.spinner().resume_drawing();
  log.ilog("Training complete!", "Info");
  return {};
}

Support::Status LaterStages::vision_training() {
  if (auto st = sup_.start_first_programs(); !st) return st;
  if (!training_due()) return {};
  SpawnRequest engine;
  engine.program = "python3";
  engine.args = {"lib/engine.py", "--train"};
  engine.stdout_fd = STDOUT_FILENO;
  engine.stderr_fd = STDERR_FILENO;
  auto pid = spawn_process(engine);
  sup_.set_training_running(true);
  Support::Status ended = pid ? training_ended(later_stages::wait_run(pid.value()), "Vision training failed: ")
                              : Support::Status(pid.error());
  sup_.set_training_running(false);
  if (!ended) {
    if (!pid) sup_.log().ilog("Vision training failed: " + ended.error().text, "Error");
    return ended;
  }
  execute_mode(sup_, console_, flags_);
  console_ << "Training complete!\n" << std::endl;
  sup_.log().ilog("Training complete!", "Info");
  return {};
}

Support::Status LaterStages::training_ended(const Support::Result<int>& status, const std::string& what,
                                            bool shown) {
  LauncherLog& log = sup_.log();
  if (!status) {
    if (shown) console_ << "Training error! " << status.error().text << std::endl;
    log.ilog(what + status.error().text, "Error");
    return status.error();
  }
  if (ended_well(status.value())) return {};
  const std::string how = describe_wait_status(status.value());
  // The stop says on the console that training was stopped. (A stop
  // signalled to the launcher alone ends the run by its broadcast.)
  const bool stopping = !sup_.keep_alive() || sup_.stop_started();
  if (stopping || (later_stages::stop_signalled(status) && !sup_.pause(later_stages::kStopGrace))) {
    log.ilog("Training stopped (" + how + ")", "Info");
    return Support::Error::failure("training stopped");
  }
  if (shown) console_ << "Training error! " << how << std::endl;
  log.ilog(what + how, "Error");
  return Support::Error::failure(how);
}

void LaterStages::switch_shift() {
  // Until a training run or the programs' starts say more: the spinner
  // showed the running state.
  sup_.spinner().set_text(" Switching to the model set of shift " + shifts_.requested());
  for (const auto& failure : sup_.table().kill_all()) {
    if (sup_.options().debug) console_ << failure << std::endl;
  }
  shifts_.pack();
  shifts_.unpack();
  decide_mode();
  // A step cut short by a stop is no failure of the switch: the stop files
  // the sets and ends the agent.
  auto ended = [&](const Support::Status& st) {
    if (st) return false;
    if (!sup_.keep_alive() || sup_.stop_started()) return true;
    throw StartupFailure("shift switch failed: " + st.error().text);
  };
  if (ended(training_mode())) return;
  int mode = config_ ? config_->Outlane.TessaryExporter.Mode : 0;
  auto list = main_child_list(sup_.edition(), mode, sup_.table().contains("lib/Featrix"));
  (void)ended(sup_.start_every_subprocess(list));
}

}  // namespace launcher
