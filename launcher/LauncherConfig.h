#pragma once
// The launcher's reading of config/config.json (its record `mainjason`), the
// overlay of config/apm-config.json, and the write-back of an API key given
// from outside.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Configuration_Core/Configuration.h"
#include "Support_Core/Result.h"

namespace launcher {

// The sections the launcher reads; the optional ones stay empty when absent
// from both files.
struct mainjason {
  Configuration::GeneralSettings General;
  Configuration::AiGeneralSettings AI_general;
  std::vector<Configuration::HealthGroup> Health_groups;
  std::vector<Configuration::Channel> Channels;
  Configuration::OutlaneSettings Outlane;
  Configuration::ImporterSettings Importer;
  Configuration::MonitoringAlertThreshold Monitoring_Alert_Threshold;
  std::optional<Configuration::NetworkingSettings> Networking;
  std::optional<Configuration::ClosedLoopSettings> Closed_loop;
  std::optional<Configuration::ZookeeperSettings> zookeeper;
  std::optional<Configuration::Computer_vision> ComputerVision;
};

const Configuration::FieldTable<mainjason>& json_fields(std::type_identity<mainjason>);

// Decodes the file at `path` over `record` by the configuration rules.
// Prints "config reading <err>" when it cannot be opened and
// "config Parsing <err>" when the text does not decode (an empty text
// included).
void decode_config_file(const std::filesystem::path& path, mainjason& record, std::ostream& out);

// What a read of the configuration file found wrong with its text.
struct ConfigTextFaults {
  // The file was read and is not JSON: where and why ("line 3, column 16:
  // syntax error ..."); "" when it parsed or could not be read.
  std::string malformed;
  // The members no program of the agent takes, by place; `untaken_count`
  // counts all of them, past what `untaken` keeps.
  std::vector<std::string> untaken;
  std::size_t untaken_count = 0;
};

// Decodes the file at `path` over `record` as the overload above, and says
// what is wrong with its text instead of printing a malformed text's error.
ConfigTextFaults decode_config_file_checked(const std::filesystem::path& path, mainjason& record,
                                           std::ostream& out);

// The console lines for members no program takes: one per member, at most
// `kMostUntakenLines`, then one that counts the rest.
inline constexpr std::size_t kMostUntakenLines = 16;
std::vector<std::string> untaken_member_lines(const ConfigTextFaults& faults);

// The API key given from outside: the environment variable QVX_API_KEY when
// not empty, else the QVX_API_KEY switch.
std::string api_key_from_outside(const char* env_value, const std::string& switch_value);

// The generic map of the configuration: `text` parsed with every integer kept
// exact and each byte of a text that is not UTF-8 replaced by U+FFFD. Not a
// well-formed object: an empty object.
nlohmann::json parse_master_config(const std::string& text);

// The configuration text with General.APIkey set to `key`: keys sorted
// bytewise at every level, one blank of indentation per level, no final
// newline. Fails when General is not an object.
Support::Result<std::string> config_with_api_key(nlohmann::json master, const std::string& key);

struct ReadJsonResult {
  mainjason record;
  std::string Api_key_Flag;
  // Why the key from outside was not written back ("" when it was, or when
  // there was none): the key check's error.
  std::string key_refused;
  // What is wrong with config/config.json's text.
  ConfigTextFaults faults;
};

// Whether a key can serve the agent (an error naming why not); never holds
// the key in its error.
using KeyCheck = std::function<Support::Status(const std::string& key)>;

// readJson: decodes config/config.json, takes the key from outside and
// writes it back, lays config/apm-config.json over the record when
// `apm_overlay`. A key that `key_check` (when given) refuses is not written:
// the file keeps the key it holds, and `key_refused` says why. A write-back
// whose General is not an object ends the process with status 2 (as the
// library does at start); a failed write is reported on `out` and through
// `log_error` without the key.
ReadJsonResult readJson(bool apm_overlay, const std::string& switch_key, std::ostream& out,
                        const std::function<void(const std::string&)>& log_error,
                        const KeyCheck& key_check = nullptr);

}  // namespace launcher
