#pragma once
// Which importers `Importer.Type` starts: the intake starts them, and the
// launcher says what a training waits for, so both read the type alike.

#include <string>

#include "Configuration_Core/ConfigRecords.h"

namespace Configuration {

// The importer plan for a configured type, matched after lower-casing the
// whole text (no trimming).
struct ImporterPlan {
  enum class Stop { None, Unsupported, Disabled };
  Stop stop = Stop::None;   // end the program before anything starts
  bool matched = false;     // the type named a row (its line is logged)
  bool counts_as_source = false;
  bool serial = false;      // serial starts first when combined
  bool mqtt = false;
  bool redis = false;
  bool cycle_tag_mode = false;
};
ImporterPlan select_importers(const std::string& importerType);

// Where the configured importers read, for a user: "MQTT broker
// 127.0.0.1:1883, topic quorvex/pump1", "Redis 10.0.0.2:6379, topic plant",
// "serial port /dev/ttyUSB0", joined by " and "; the importer's own name
// for one without an address ("the opcmqtt importer"); "" when the type
// starts none. Never a user name or a password; controls escaped.
std::string importer_sources_text(const ImporterSettings& importer);

}  // namespace Configuration
