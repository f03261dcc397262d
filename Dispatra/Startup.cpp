/*
 * Turns the configuration file into start-up settings and decides which roads a run takes. The
 * text read from disk is decoded twice, once into the shared record and once into the extra
 * sections, and both results are joined in one structure. The memory check works on a decoded
 * record, so it can only follow the decoding, while the choice of roads needs nothing but two
 * switches.
 */
#include "Startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Configuration_Core/ConfigBindings.h"
#include "FaultDetection.h"
#include "Records.h"
#include "SecurityRoad.h"

namespace Dispatra {

namespace startup {
namespace {

struct ExtraSections {
  Configuration::MonitoringAlertThreshold Monitoring_Alert_Threshold;
  std::vector<Configuration::SnmpDevice> SNMP_Enabled_Devices;
};

const Configuration::FieldTable<ExtraSections>& json_fields(std::type_identity<ExtraSections>) {
  static const Configuration::FieldTable<ExtraSections> table = {
      QVX_JSON_FIELD(ExtraSections, Monitoring_Alert_Threshold),
      QVX_JSON_FIELD(ExtraSections, SNMP_Enabled_Devices),
  };
  return table;
}

}  // namespace
}  // namespace startup

void register_switches(SafeRedis::SwitchTable& table) {
  table.add_bool(kSwitchNetwork, false, "bool flag for enabling/disabling network mode");
}

// The root is put in front as it stands, so it must end in a separator: "/opt/x" would give
// "/opt/xconfig//config.json".
Support::Result<std::string> readCfg2(const std::string& root) {
  const std::string path = root + "config//config.json";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    return Support::Error::failure("open " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[64 * 1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before the append, so the text never grows beyond the limit; a file of exactly that
    // size still passes.
    if (text.size() + n > kMaxConfigBytes) {
      std::fclose(f);
      return Support::Error::failure("read " + path + ": larger than " +
                                     std::to_string(kMaxConfigBytes) + " bytes");
    }
    text.append(buf, n);
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and must
  // be asked before the close.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Support::Error::failure("read " + path + ": read error");
  return text;
}

StartupConfig decode_startup_config(const std::string& text) {
  StartupConfig out;
  // Set before the decoding, so that a value in the text replaces it.
  out.base.Outlane.SendRaw = false;
  (void)Configuration::decode_json(text, out.base);
  startup::ExtraSections extra;
  (void)Configuration::decode_json(text, extra);
  out.Monitoring_Alert_Threshold = extra.Monitoring_Alert_Threshold;
  out.SNMP_Enabled_Devices = std::move(extra.SNMP_Enabled_Devices);
  return out;
}

config make_conf() {
  config c;
  c.Sync_configuration.Channel_defid = SYNC_CHANNEL_DEFINITION_ID;
  c.Async_configuration.Channel_defid = ASYNC_CHANNEL_DEFINITION_ID;
  return c;
}

Support::Status check_apm_settings(const Configuration::ConfigStruct& config) {
  const std::int32_t split = config.AI_general.SplitCounter;
  if (split < 1) {
    return Support::Error::failure("AI_general.SplitCounter must be at least 1 (it is " +
                                   std::to_string(split) +
                                   "): the alert windows are made of SplitCounter rows");
  }
  const bool priority = config.Outlane.Alert_Detection.PriorityFaultDetection.Enabled;
  // Worked in double because split + 1 would overflow a 32-bit integer at its largest value. With
  // 10 groups and a SplitCounter of 99 this gives 10 * 100 * 8 = 8000 bytes.
  const double health = static_cast<double>(config.Health_groups.size()) *
                        (static_cast<double>(split) + 1) * sizeof(double);
  const double bytes = static_cast<double>(fault_window_bytes(config, priority)) + health;
  if (bytes > static_cast<double>(kMaxAlertWindowBytes)) {
    char held[32];
    // Prints whole bytes, where std::to_string would add six decimals to a double.
    std::snprintf(held, sizeof held, "%.0f", bytes);
    return Support::Error::failure("AI_general.SplitCounter " + std::to_string(split) +
                                   " makes the alert windows hold up to " + held +
                                   " bytes for the configured channels, more than " +
                                   std::to_string(kMaxAlertWindowBytes));
  }
  return {};
}

UseCases pick_use_cases(bool security, bool cv) {
  return UseCases{.security = security, .vision = cv, .apm = !security && !cv};
}

}  // namespace Dispatra
