#pragma once
// What intake reads from the configuration, the sensor whitelist, the choice
// of importers, and the address of the internal bus.

#include <cstdint>
#include <string>
#include <vector>

#include "Configuration_Core/ImporterChoice.h"
#include "Configuration_Core/Configuration.h"
#include "PayloadFormatter.h"
#include "Support_Core/Result.h"

namespace Intakor {

inline constexpr const char* BUILD_NUMBER = "042320251";

// The configuration values intake uses, copied once at start.
struct IntakeSettings {
  std::string ImporterType;
  Configuration::Input_MQTT InputMQTT;
  Configuration::Input_Redis InputRedis;
  Configuration::Input_SERIAL InputSerial;
  std::vector<ChannelSensor> Channels;     // configuration order
  std::vector<std::string> CycleTagNames;  // of enabled root-cause groups, in order
  std::int32_t AiFeedRate = 0;             // milliseconds
  std::int32_t TessaryExporterMode = 0;
};

IntakeSettings from_configuration(const Configuration::ConfigStruct& config);

// The settings that pace a loop, checked before any task starts: the feed
// period AiFeedRate must be at least 1 ms (at 0 or below, the pre-processing
// task would publish as fast as the bus takes it). The error is the line to
// stop with.
Support::Status check_settings(const IntakeSettings& settings);

// The whitelist: every channel's SensID as decimal text (configuration
// order, duplicates kept), then every enabled group's cycle-tag name as
// written (the empty name too).
std::vector<std::string> set_sensor_id_list(const IntakeSettings& settings);

// The database number of the outside Redis: the text with every "DB"
// removed (case-sensitive, one pass left to right), read as a decimal
// integer; anything else gives 0. "DB3" -> 3, "db3" -> 0, "" -> 0.
int parse_db_number(const std::string& text);

// The importer plan for a configured type (shared with the launcher).
using Configuration::ImporterPlan;
using Configuration::select_importers;

// At most this much of a configured importer type is shown in a line.
inline constexpr std::size_t kShownImporterTypeBytes = 64;

// The line that ends intake when `importerType` names no importer: the
// setting and what it held (controls written out, cut to
// kShownImporterTypeBytes), the values it takes, then "No data source
// found. Please configure a data source in config.json and restart".
std::string no_importer_line(const std::string& importerType);

// The internal bus: address "host:port" and credentials. The defaults are
// 127.0.0.1:5005 without credentials; the environment variables
// QVX_BUS_ADDRESS, QVX_BUS_USERNAME and QVX_BUS_PASSWORD override them.
struct BusSettings {
  std::string address = "127.0.0.1:5005";
  std::string username;
  std::string password;
};
BusSettings bus_settings_from_environment();

}  // namespace Intakor
