/*
 * Copies settings from environment variables into two JSON configuration files and decides from
 * one more variable whether the agent runs. Lookups go through an EnvLookup, so the same code
 * works on the process environment or on a table. updateConfigJson first gathers a value or a
 * fallback per table row, then hands them one at a time to the nested JSON update functions, which
 * read and replace the whole file at each call. Conversion to the wanted JSON type happens there,
 * not here, so a badly formed variable shows up as a failed update.
 */
#include "LocalOverrides.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "Logging_Core/OutsideText.h"
#include "NestedJsonUpdate.h"

#ifndef QVX_DEFAULT_EMAIL_FROM
// A definition given by the build wins over this one; it must be a string literal, since
// default_email_from returns it as a plain pointer.
#define QVX_DEFAULT_EMAIL_FROM "noreply@quorvex.local"
#endif

namespace launcher {
namespace local_overrides {
namespace {

struct Variable {
  const char* name;
  // Used when the variable is unset. It must be convertible to `type`: the empty text of the port
  // row is no int, so with that variable unset the port update is logged as failed and the file
  // keeps its port.
  ConfigValue fallback;
  const char* type;
  const char* what;  // in the fallback line: "Error setting <what> in config"
};

}  // namespace
}  // namespace local_overrides

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // getenv's pointer may be overwritten by later changes to the environment, hence the copy into
    // a string below.
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Support::Result<std::string> GetEnvAsString(const EnvLookup& env, const std::string& key) {
  auto v = env(key);
  if (!v) return Support::Error::failure("environment variable not found: " + key);
  return *v;
}

const char* default_email_from() { return QVX_DEFAULT_EMAIL_FROM; }

void updateConfigJson(const EnvLookup& env, const std::string& config_dir, LauncherLog& log) {
  const std::vector<local_overrides::Variable> variables = {
      {"QUORVEX_AM_TRAINING_ROWS", std::int64_t{800}, "int", "training rows"},
      {"QUORVEX_AM_IS_BUILD_MODEL", false, "bool", "build model"},
      {"QUORVEX_AM_OBSERVATION_WINDOW_MINUTES", std::int64_t{5}, "int", "observation window"},
      {"QUORVEX_AM_EMAIL_TRANSACTION_BASE_URL", std::string(), "str", "transaction endpoint"},
      {"QUORVEX_AM_EMAIL_HOST", std::string(), "str", "email host"},
      {"QUORVEX_AM_EMAIL_PORT", std::string(), "int", "email port"},
      {"QUORVEX_AM_EMAIL_USERNAME", std::string(), "str", "email username"},
      {"QUORVEX_AM_EMAIL_PASSWORD", std::string(), "str", "email password"},
      {"QUORVEX_AM_EMAIL_FROM", std::string(default_email_from()), "str", "email sender"},
      {"QUORVEX_AM_EMAIL_TO", std::string(), "str", "email recipients"},
  };
  // Runs parallel to `variables`: one entry is pushed per row in both branches, so the index found
  // in one table is valid in the other. A variable that is set arrives as text whatever its type.
  std::vector<ConfigValue> values;
  for (const auto& v : variables) {
    auto got = GetEnvAsString(env, v.name);
    if (got) {
      values.emplace_back(got.value());
    } else {
      log.ilog(std::string("Fallback to default value. Error setting ") + v.what + " in config. Err: " +
                   got.error().text,
               "info");
      values.push_back(v.fallback);
    }
  }
  auto value_of = [&](const char* name) -> const ConfigValue& {
    for (std::size_t i = 0; i < variables.size(); ++i) {
      if (std::string(variables[i].name) == name) return values[i];
    }
    return values[0];  // not reached: every name below is in the table
  };
  // A name missing from the table gives an empty type, which convert_config_value refuses as
  // unsupported.
  auto type_of = [&](const char* name) -> std::string {
    for (const auto& v : variables) {
      if (std::string(v.name) == name) return v.type;
    }
    return "";
  };
  // A failure is only logged, so updates already written stay and the following ones still run.
  // The error can quote the variable's own text, which is why it passes through outside_text.
  auto report = [&](const Support::Status& st) {
    if (!st) log.ilog("Unable to update config. Err: " + Logger::outside_text(st.error().text), "info");
  };

  const std::string config = config_dir + "/config.json";
  const std::string apm = config_dir + "/apm-config.json";
  struct Email {
    const char* key;
    const char* variable;
  };
  for (const Email& m : {Email{"smtp_from_emailid", "QUORVEX_AM_EMAIL_FROM"}, Email{"smtp_host", "QUORVEX_AM_EMAIL_HOST"},
                         Email{"smtp_password", "QUORVEX_AM_EMAIL_PASSWORD"}, Email{"smtp_port", "QUORVEX_AM_EMAIL_PORT"},
                         Email{"smtp_to_email_list", "QUORVEX_AM_EMAIL_TO"},
                         Email{"smtp_username", "QUORVEX_AM_EMAIL_USERNAME"}}) {
    report(UpdateDeeperNestedJSONFile(config, "Outlane", "Email_Notification_Exporter", m.key, value_of(m.variable),
                                      type_of(m.variable)));
  }
  // These four calls spell out the type instead of asking type_of; a type changed in the table has
  // to be changed here too.
  report(UpdateNestedJSONFile(config, "AI_Alg2", "TrainingRows", value_of("QUORVEX_AM_TRAINING_ROWS"), "int"));
  report(UpdateNestedJSONFile(config, "AI_Alg2", "IsBuildModel", value_of("QUORVEX_AM_IS_BUILD_MODEL"), "bool"));
  report(UpdateNestedJSONFile(apm, "http", "transaction_endpoint", value_of("QUORVEX_AM_EMAIL_TRANSACTION_BASE_URL"),
                              "str"));
  report(UpdateNestedJSONFile(apm, "alert", "wait_time", value_of("QUORVEX_AM_OBSERVATION_WINDOW_MINUTES"), "int"));
}

bool agent_enabled(const EnvLookup& env, std::ostream& out) {
  auto v = env("QUORVEX_AM_ENABLE_AGENT");
  if (!v) {
    out << "Stopping Quorvex AM Agent. Not found QUORVEX_AM_ENABLE_AGENT with value:  info" << std::endl;
    return false;
  }
  std::string lower = *v;
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be as plain char. Only the copy is lowered; the message prints the original
  // spelling. "FALSE" stops the agent, while an empty text or "0" lets it run.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "false") {
    out << "Stopping Quorvex AM Agent. Found QUORVEX_AM_ENABLE_AGENT exists with value: "
        << Logger::outside_text(*v) << " info" << std::endl;
    return false;
  }
  return true;
}

}  // namespace launcher
