#pragma once
// Start-up pieces of the analytics program: its switches and run state,
// the -redis location rule, the cloud environment choice, and the checks
// that refuse a configuration the service cannot run with.

#include <cstdint>
#include <string>
#include <vector>

#include "HealthModel.h"
#include "SafeRedis_Core/RedisFlag.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Result.h"
#include "rootcause/RootCauseServices.h"
#include "rootcause/federated/Https.h"
#include "rootcause/fileIO/ReadJson.h"

namespace Analyra {

inline constexpr const char* kVersion = "2.1.2";
inline constexpr const char* kDefaultRedis = SafeRedis::kDefaultRedis;
// The Analytics publication always goes to the local bus.
inline constexpr const char* kPublicationAddress = "127.0.0.1:5005";

// Adds every switch of the program to `table`.
void register_switches(SafeRedis::SwitchTable& table);

// The run state, read from the switches once at start.
struct RunState {
  std::string DEFAULT_REDIS = kDefaultRedis;
  std::string AUTOTUNER_MSG;
  std::string POST_ID, RCBoundID, DeleteID;
  bool CSV = false, NQOS = false, POST = false, PULL = false, PULL_MERGE = false, PULL_POST = false;
  bool VERSION_FLAG = false, RCBound = false, DeleteRC = false, DTW = false, security = false;
  bool TESSARY = false, train = false, network = false, do_RootCause = false;
  RootCauseRunState rc;  // DISABLED, Integration, TEST_CASE_PATH, PrintThreshold, TESSARY
};

// parse_flags after the table was parsed.
RunState run_state_from(const SafeRedis::SwitchTable& table);

// The tool mode asked for, in dispatch order ("delete", "pull", "post",
// "dtw", "bounds"), or empty.
std::string tool_mode(const RunState& s);

// updateRedisConfig: the exact default changes nothing; any other text must
// split at ":" into exactly two parts (else "Invalid redis location flag")
// and becomes every channel's InputLocation and AILocation.
Support::Status updateRedisConfig(const std::string& redis, Config& config);

// The cloud environment: "prod", unless Activation_Base_Url equals the
// selector of "cloud-stg" or "velmora"; then RC_API_ENV ("cloud-stg";
// "quorvex-stg" or "prod"; "velmora") overrides. `rc_api_env` null: unset.
std::string choose_environment(const std::string& activation_base_url, const std::string& stg_selector,
                               const std::string& velmora_selector, const char* rc_api_env);

// The installation's cloud settings of one environment, from the
// environment variables ANALYRA_CLOUD_<PROD|CLOUD_STG|VELMORA>_BASE_URL,
// _USERNAME and _PASSWORD; the two selectors from
// ANALYRA_CLOUD_STG_ACTIVATION_URL and ANALYRA_VELMORA_ACTIVATION_URL.
struct CloudSettings {
  std::string baseURL, USERNAME, PASSWORD;
  bool complete() const { return !baseURL.empty() && !USERNAME.empty() && !PASSWORD.empty(); }
};
CloudSettings cloud_settings(const std::string& env);
std::string cloud_selector(const std::string& env);

// The cloud client's connection settings: ANALYRA_CLOUD_CA_FILE (the
// authority file to trust; unset or empty: the system's roots),
// ANALYRA_CLOUD_CONNECT_TIMEOUT (seconds, 1 to 600, default 30),
// ANALYRA_CLOUD_LOW_SPEED_LIMIT (bytes per second, 1 to 1e9, default 1),
// ANALYRA_CLOUD_LOW_SPEED_TIME (seconds, 1 to 3600, default 60): a call
// slower than the limit for that long fails, and
// ANALYRA_CLOUD_CALL_TIMEOUT (seconds, 1 to 3600, default 120): a call that
// has not ended after that long fails, however steadily its reply comes. `env` reads a variable (null:
// unset). Error: a value that is not a whole number within its range.
Support::Result<federated::HttpSettings> cloud_connection_settings(const char* (*env)(const char*));

// Settings checked at start whatever the mode: each channel's SigmaWarn
// lies within single precision, the range the band engine holds it in.
Support::Status validate_settings(const Config& config);

// The per-group parameters in Health_groups order, each group's channel
// count taken from `channels`.
std::vector<GroupParams> group_params(const Config& config);


}  // namespace Analyra
