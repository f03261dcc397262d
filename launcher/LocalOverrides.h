#pragma once
// The local-only product's configuration from the environment: ten
// QUORVEX_AM_* variables copied into config/config.json and
// config/apm-config.json, and QUORVEX_AM_ENABLE_AGENT, without which the
// agent does not run.

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "LauncherLog.h"
#include "Support_Core/Result.h"

namespace launcher {

// Looks a variable up: its text when set (empty text included), nothing
// when unset. The launcher passes std::getenv; tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

EnvLookup process_environment();

// GetEnvAsString: the variable's text, or "environment variable not found: <name>".
Support::Result<std::string> GetEnvAsString(const EnvLookup& env, const std::string& key);

// The sender address used when QUORVEX_AM_EMAIL_FROM is unset (a setting of the build).
const char* default_email_from();

// updateConfigJson: reads the variables (a fallback line at level "info" for
// each unset one), then updates the two files under `config_dir` in a fixed
// order; a failed update is logged ("Unable to update config. Err: ...") and
// the next one follows.
void updateConfigJson(const EnvLookup& env, const std::string& config_dir, LauncherLog& log);

// checkForDisableEnvVariable: false (after printing why on `out`) when the
// agent must stop: the variable unset, or set to "false" in any letter case.
bool agent_enabled(const EnvLookup& env, std::ostream& out);

}  // namespace launcher
