/*
 * Settles first whether a build is due, updating the carried flags, then picks one row of texts
 * and usually Build_mode. Flags come in by value, so they last only if the caller passes the
 * returned ones to the next call.
 */
#include "TrainingDecision.h"

namespace launcher {

ModeDecision model_available(const ModeInputs& in, ModeFlags flags) {
  ModeDecision d;
  if (in.root_cause_enabled) flags.RC_enabled = true;  // once set it stays set

  bool build = false;
  bool vision_build = false;
  if (in.CV) {
    vision_build = in.vision_is_build_model || !in.vision_model_present;
  } else if (in.is_build_model) {
    flags.RootCause_train = true;
    build = true;
    d.engine_training = true;
  } else {
    // Must precede the model check: with models missing, the flag goes back to true even though
    // the root cause exists.
    if (in.root_cause_present) flags.RootCause_train = false;
    if (!in.model_present) {
      flags.RootCause_train = true;
      d.models_missing = true;
      build = true;
      d.engine_training = true;
    } else if (flags.RC_enabled && !in.root_cause_present) {
      flags.RootCause_train = true;
      build = true;
    }
  }

  // The first matching row decides.
  auto row = [&](const char* first, std::optional<bool> build_mode, bool root_cause_line) {
    d.printed = first;
    d.logged.emplace_back(first);
    if (root_cause_line) d.logged.emplace_back("Root Cause Enabled");
    if (build_mode) flags.Build_mode = *build_mode;
  };
  if (in.CV && vision_build && in.mode == 0) {
    row("Training Mode Set", true, false);
  } else if (in.mode != 0) {
    // Build_mode keeps its carried value here, even when engine_training is true.
    row("Tessary Mode", std::nullopt, false);
  } else if (build) {
    row("Training Mode set", true, flags.RC_enabled);
  } else if (!flags.RC_enabled) {
    row("Execute Mode set", false, false);
  } else if (flags.RootCause_train) {
    // Reached only with CV, where RootCause_train is still true from an earlier call.
    row("Training Mode set", true, true);
  } else {
    row("Execute Mode set", false, true);
  }
  d.flags = flags;
  return d;
}

}  // namespace launcher
