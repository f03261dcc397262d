#include "LaterStages.h"

#include "LocalOverrides.h"
#include "Supervisor.h"

namespace launcher {

bool LaterStages::apply_local_overrides() {
  EnvLookup env = process_environment();
  updateConfigJson(env, "config", sup_.log());
  return agent_enabled(env, sup_.out());
}

void LaterStages::start_leader_election() {
  sup_.log().ilog("Leader election is not part of this build", "Info");
}

void LaterStages::unpack_models() {}

void LaterStages::pack_models() {}

void LaterStages::start_shift_listener() {
  sup_.log().ilog("Shift model sets are not part of this build: Operation is not followed", "Info");
}

bool LaterStages::shift_changed() { return false; }

void LaterStages::switch_shift() {}

void LaterStages::decide_mode() {
  sup_.out() << "Execute Mode set" << std::endl;
  sup_.log().ilog("Execute Mode set", "Info");
  sup_.set_build_mode(false);
}

Support::Status LaterStages::training_mode() {
  sup_.table().clear();
  auto st = sup_.start_first_programs();
  if (!st) return st;
  sup_.spinner().start();
  return {};
}

}  // namespace launcher
