/*
 * Reduces the loaded configuration and the environment to the plain values intake runs on.
 * from_configuration makes the copy, and check_settings and set_sensor_id_list then work on that
 * copy alone. The remaining functions turn single texts into a database number, an error line and
 * the bus address.
 */
#include "IntakeSettings.h"

#include <cstdlib>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace Intakor {

IntakeSettings from_configuration(const Configuration::ConfigStruct& config) {
  IntakeSettings s;
  s.ImporterType = config.Importer.Type;
  s.InputMQTT = config.Importer.InputMQTT;
  s.InputRedis = config.Importer.InputRedis;
  s.InputSerial = config.Importer.InputSerial;
  for (const auto& c : config.Channels) s.Channels.push_back({c.SensID, c.SensName});
  for (const auto& g : config.Health_groups) {
    // Disabled groups are left out here, so their tags reach neither the whitelist nor the
    // cycle-tag memory.
    if (g.RootCause.Enabled) s.CycleTagNames.push_back(g.RootCause.CycleTagName);
  }
  s.AiFeedRate = config.AI_general.AiFeedRate;
  s.TessaryExporterMode = config.Outlane.TessaryExporter.Mode;
  return s;
}

Support::Status check_settings(const IntakeSettings& settings) {
  if (settings.AiFeedRate <= 0) {
    return Support::Error::failure(
        "AI_general.AiFeedRate is " + std::to_string(settings.AiFeedRate) +
        ": the feed period must be at least 1 millisecond. Please correct it in config.json and "
        "restart");
  }
  return {};
}

std::vector<std::string> set_sensor_id_list(const IntakeSettings& settings) {
  std::vector<std::string> ids;
  for (const auto& c : settings.Channels) ids.push_back(std::to_string(c.SensID));
  for (const auto& name : settings.CycleTagNames) ids.push_back(name);
  return ids;
}

int parse_db_number(const std::string& text) {
  std::string rest;
  for (std::size_t i = 0; i < text.size();) {
    // Removal never looks back at what it joined: "DDBB3" loses its middle "DB" and leaves "DB3",
    // which is no number and gives 0.
    if (text.compare(i, 2, "DB") == 0) {
      i += 2;
    } else {
      rest.push_back(text[i++]);
    }
  }
  // Decimal with an optional sign, the whole text, within int range.
  auto value = Support::parse_i64(rest);
  if (!value) return 0;
  // The range is checked before the cast, so a number too large for int gives 0 instead of a
  // wrapped value.
  if (value.value() < std::numeric_limits<int>::min() ||
      value.value() > std::numeric_limits<int>::max()) {
    return 0;
  }
  return static_cast<int>(value.value());
}

std::string no_importer_line(const std::string& importerType) {
  // The cut counts raw bytes before escaping, so the shown text can be longer than the limit.
  std::string shown = Logger::outside_text(std::string_view(importerType).substr(0, kShownImporterTypeBytes));
  if (importerType.size() > kShownImporterTypeBytes) shown += "...";
  // The types select_importers starts a source for, and "off"; "http" is
  // refused with a line of its own.
  return "Importer.Type \"" + shown +
         "\" names no importer (it takes mqtt, redis, serial, serialmqtt, serialredis, opcmqtt or off, in any "
         "case). No data source found. Please configure a data source in config.json and restart";
}

BusSettings bus_settings_from_environment() {
  BusSettings b;
  // An empty address variable counts as unset and keeps the default, because an empty address
  // could not name a server.
  if (const char* v = std::getenv("QVX_BUS_ADDRESS"); v && *v) b.address = v;
  if (const char* v = std::getenv("QVX_BUS_USERNAME")) b.username = v;
  if (const char* v = std::getenv("QVX_BUS_PASSWORD")) b.password = v;
  return b;
}

}  // namespace Intakor
