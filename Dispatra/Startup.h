#pragma once
// Start-up pieces of the output program: its switch, the start-up copy of
// the configuration (with the sections only this program reads), the
// process-wide settings record and the choice of use case.

#include <string>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Result.h"

namespace Dispatra {

inline constexpr const char* kLocalBus = "127.0.0.1:5005";
// The configuration is small; a file beyond this is not one.
inline constexpr std::size_t kMaxConfigBytes = 16u * 1024u * 1024u;

// Adds -network to `table`.
void register_switches(SafeRedis::SwitchTable& table);

// The start-up copy of config/config.json: the shared record plus the
// sections that only this program reads.
struct StartupConfig {
  Configuration::ConfigStruct base;
  Configuration::MonitoringAlertThreshold Monitoring_Alert_Threshold;
  std::vector<Configuration::SnmpDevice> SNMP_Enabled_Devices;
};

// The whole of "<root>config//config.json" (no other place is tried), or
// the read error.
Support::Result<std::string> readCfg2(const std::string& root = "");
// Decodes over a zero record with no presets (so Outlane.SendRaw is false
// when absent). Text that is not JSON leaves everything at zero; a value of
// the wrong type leaves only its field.
StartupConfig decode_startup_config(const std::string& text);

// The process-wide settings table of the output program.
struct config {
  struct {
    int Verbose = 0;
    int Use_case = 2;
  } Global_configuration;
  struct {
    std::string Channel_defid;
  } Sync_configuration;
  struct {
    double MQTT_dtmalert = 15.0;
    double MQTT_hsalert = 0.65;
    double MQTT_dralert = 0.5;
    std::string Channel_defid;
  } Async_configuration;
};
config make_conf();

// The alert windows of the APM road (three cycles of SplitCounter rows per
// group for the fault detection, SplitCounter + 1 scores per group for the
// health alerts) may hold at most this much. A board has a few hundred
// megabytes for every program of the agent together.
inline constexpr std::size_t kMaxAlertWindowBytes = 64u * 1024u * 1024u;

// The settings the APM road sizes its memory and loops by, checked before
// any task starts: AI_general.SplitCounter at least 1, and windows within
// kMaxAlertWindowBytes (the fault windows counted as if every channel of
// every row were faulty). The error says which setting and why.
Support::Status check_apm_settings(const Configuration::ConfigStruct& config);

// The roads a run starts by its switches: the security tasks with
// -security, the vision listener with -cv (beside the security tasks when
// both are set), the APM road only when neither is.
struct UseCases {
  bool security = false;
  bool vision = false;
  bool apm = false;
  bool operator==(const UseCases&) const = default;
};
UseCases pick_use_cases(bool security, bool cv);

}  // namespace Dispatra
