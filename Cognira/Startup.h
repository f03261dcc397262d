#pragma once
// Start-up pieces of the engine: its switches, its own configuration read
// (with the fall-back folder), the -redis location rule and the checks that
// refuse settings the engine cannot run with.

#include <string>
#include <vector>

#include "SafeRedis_Core/RedisFlag.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Cognira {

inline constexpr const char* kDefaultRedis = SafeRedis::kDefaultRedis;
inline constexpr const char* kSwitchTrain = "train";
inline constexpr const char* kSwitchRedis = "redis";

// Adds -train and -redis to `table`.
void register_switches(SafeRedis::SwitchTable& table);

// The configuration as the engine reads it, and the error lines met on the
// way (logged once the log is open).
struct ConfigRead {
  Settings settings;
  std::vector<std::string> errors;
};

// "config/config.json" when the directory "config/" exists under the
// working directory, else "..//config/config.json". Outlane.SendRaw is
// preset to true. A file that cannot be read gives the line "config reading
// <error>", one that does not decode "config Parsing <error>"; whatever did
// decode stands.
ConfigRead readJson();
// The same on a given text (tests).
ConfigRead settings_from_json(const std::string& text);

// The -redis rule: the exact default text changes nothing; any other text
// must split at ":" into exactly two parts (else "Invalid redis location
// flag") and becomes every channel's InputLocation and AILocation.
Support::Status updateRedisConfg(const std::string& redis_flag, Settings& settings);

// Refuses what the engine cannot run with: SplitCounter below 1 or so
// large that the matrices of the groups pass kMaxMatrixBytes, TrainingSecs
// below 0, AiFeedRate or StalePeriods below 1, gains outside [0, 1], a
// SigmaWarn that is negative or beyond the 32-bit float range, a channel
// name used twice. In the security edition the configured channels are not
// used and so not checked (its built-in groups are, for their size). A
// negative InitialPeriodSecs is not an error: it is taken as 0 (the caller
// warns).
Support::Status validate_settings(const Settings& settings, bool security);

}  // namespace Cognira
