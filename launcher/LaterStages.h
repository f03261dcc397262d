#pragma once
// The start-up stages around the children of the edition: the local-only
// overrides, leader election, the shift model sets with their listener, the
// training decision and the training runs. The main sequence and the watch
// loop call these at the places where they belong.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "LauncherConfig.h"
#include "SafeRedis_Core/RedisClient.h"
#include "ShiftModels.h"
#include "Spinner.h"
#include "Support_Core/Result.h"
#include "TrainingDecision.h"

namespace launcher {

class Supervisor;

class LaterStages {
 public:
  explicit LaterStages(Supervisor& supervisor);
  ~LaterStages();

  // The configuration record the decisions read (kept by the caller).
  void set_config(const mainjason& config) { config_ = &config; }
  // The launcher's client of the local server, once it answers.
  void set_client(const SafeRedis::RedisClient& client) { client_ = client; }

  // Local-only product: environment overrides of the configuration files and
  // the agent-enable check. Returns false when the agent must not run.
  bool apply_local_overrides();

  // The leader election task (zookeeper.endpoint of the configuration).
  void start_leader_election();

  // Shift model sets: place the requested shift's models (start), file the
  // loaded ones (stop; nothing moves after it).
  void unpack_models() { shifts_.unpack(); }
  void pack_models() { shifts_.pack_at_stop(); }
  // The shift listener on `Operation` (plain), on a task of its own. A
  // failure inside it stops the agent.
  void start_shift_listener();
  // Whether the requested shift differs from the loaded one.
  bool shift_changed() { return shifts_.changed(); }
  // The shift switch: kill the children, file and place the models (the
  // shift placed is the loaded one from then on), decide, the first programs
  // and training runs, the main list. An id that arrives meanwhile is the
  // next switch. Throws when a start fails (the guard stops the agent);
  // returns early when the agent stops meanwhile.
  void switch_shift();

  // modelAvailable: the training-or-execution decision. Models on disk that
  // the engine could not load are moved aside (a folder named on the
  // console) before they are trained anew; throws when they cannot be moved
  // (nothing is trained over them).
  void decide_mode();

  // trainingMode: the first programs and the training runs of the edition
  // into a fresh child table. Fails when a training run fails (a start-up
  // failure).
  Support::Status training_mode();

  ShiftModels& shifts() { return shifts_; }
  ModeFlags mode_flags() const { return flags_; }
  // True while a training run is awaited.
  bool training_running() const;

 private:
  Support::Status apm_training();
  Support::Status security_training();
  Support::Status vision_training();
  ModeInputs mode_inputs() const;
  // Why the models on disk cannot serve the engine ("" when they can, or
  // when the decision does not depend on them).
  std::string models_misfit(const ModeInputs& in) const;
  // Whether the models on disk decide the training (the engine would load
  // them), so that whether they fit counts.
  bool fit_decides(const ModeInputs& in) const;
  // Whether the set in `dir` fits the API key and the channel list.
  Support::Status set_fits(const std::filesystem::path& dir) const;
  // The bus key the learning engine's models are enciphered under.
  std::string engine_bus_key() const;
  // The newest set kept aside that fits (other than `just_moved`), taken
  // back into data/models/ (its folder then); none when there is none or it
  // cannot be taken back (said on the console).
  std::optional<std::filesystem::path> take_back_fitting_set(const std::filesystem::path& just_moved);
  bool training_due() const;
  // The end of a training run (`what` leads its log line): a stop signal
  // that also stops the agent (Ctrl+C) is said as the training stopped;
  // any other end but status 0 is the run's failure ("Training error! ..."
  // on the console when `shown`).
  Support::Status training_ended(const Support::Result<int>& status, const std::string& what, bool shown = false);

  Supervisor& sup_;
  // The console of these stages: lines never land in a spinner frame.
  SpinnerLines console_;
  const mainjason* config_ = nullptr;
  std::optional<SafeRedis::RedisClient> client_;
  ShiftModels shifts_;
  ModeFlags flags_;
  // The last decision's: the learning engine trains too (not only the root
  // cause).
  bool engine_training_ = true;
  std::jthread shift_task_;
  std::jthread election_task_;
};

}  // namespace launcher
