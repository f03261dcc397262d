#pragma once
// The seam for the parts of the launcher that are not built yet: the
// training decision and the training runs, the shift model sets and their
// listener, leader election, and the local-only overrides from the
// environment. The main sequence calls these at the places where they
// belong; until they are built each one does the least that keeps the agent
// running, and says so in the launcher log where it is skipped.

#include "Support_Core/Result.h"

namespace launcher {

class Supervisor;

class LaterStages {
 public:
  explicit LaterStages(Supervisor& supervisor) : sup_(supervisor) {}

  // Local-only product: environment overrides of the configuration files and
  // the agent-enable check. Returns false when the agent must not run.
  bool apply_local_overrides();

  // Leader election task. Not built yet: logged, no election.
  void start_leader_election();

  // Shift model sets: place the current shift's models (start), file them
  // (stop). Not built yet: no files move.
  void unpack_models();
  void pack_models();
  // The shift listener on `Operation`. Not built yet: not started.
  void start_shift_listener();
  // Whether the requested shift differs from the loaded one: never, yet.
  bool shift_changed();
  // The shift switch: not reached while shift_changed() is false.
  void switch_shift();

  // modelAvailable: the training-or-execution decision. Not built yet:
  // execution (no training runs).
  void decide_mode();

  // trainingMode: the first programs and the training runs of the edition
  // into a fresh child table. Built here: the first programs (the agent
  // needs them: intake, feature shaping, the watchdog); the training runs
  // are not, since decide_mode() never asks for them.
  Support::Status training_mode();

 private:
  Supervisor& sup_;
};

}  // namespace launcher
