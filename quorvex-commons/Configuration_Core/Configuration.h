#pragma once
// The library's configuration record and its loader.
//
// A program calls Configuration::Intialization("config.json") once at start,
// before its tasks run; afterwards the global record
// Configuration::Configuration is read without locks.

#include <string>
#include <vector>

#include "Configuration_Core/ConfigBindings.h"
#include "Configuration_Core/ConfigRecords.h"
#include "Support_Core/Result.h"

namespace Configuration {

// The sections of config/config.json that the library and most programs
// read. Sections read by a single program are not here (see ConfigRecords.h).
struct ConfigStruct {
  GeneralSettings General;
  AiGeneralSettings AI_general;
  AiAlg2Settings AI_Alg2;
  std::vector<HealthGroup> Health_groups;
  ClosedLoopSettings Closed_loop;
  std::vector<Channel> Channels;  // file order
  ImporterSettings Importer;
  OutlaneSettings Outlane;
  Computer_vision ComputerVision;

  // Reads `name` through readJsonFile and decodes it over this record (see
  // JsonBinder.h for the rules). Malformed text decodes nothing. Problems
  // (malformed text, a read error, values of the wrong type) are reported on
  // standard error by key path, never with the values; nothing is returned.
  // Ends the process with status 2 when the file cannot be opened.
  void Read_config_file(const std::string& name);
};

// The library's record.
extern ConfigStruct Configuration;

// Everything read from a configuration file. `status` holds a read error
// that happened after the file opened; `bytes` then holds what was read
// before it.
struct JsonFileBytes {
  std::string path;  // the path that opened
  std::string bytes;
  Support::Status status;
};

// Opens "config/<name>", else "..//config//<name>" (both relative to the
// working directory) and reads it whole. When neither opens, the process
// ends with status 2 and the open error of the second path on standard error.
JsonFileBytes readJsonFile(const std::string& name);

// Fills each still-empty e-mail setting of
// Configuration.Outlane.Email_Notification_Exporter from the environment,
// in this order: smtp_to_email_list (QUORVEX_EMAIL_LIST), smtp_host
// (QUORVEX_EMAIL_HOST), smtp_port (QUORVEX_EMAIL_PORT, only when the whole
// text is a decimal 32-bit integer), smtp_username (QUORVEX_EMAIL_USERNAME),
// smtp_password (QUORVEX_EMAIL_PASSWORD), smtp_from_emailid
// (QUORVEX_EMAIL_FROM_EMAILID). Empty means "" or, for the port, 0.
void getEnvEmailList();

// Applies the presets (Outlane.SendRaw true, General.Hidden_Featrix_Record
// false, AI_general.StalePeriods 5) to Configuration, decodes the file
// `name` over it (Read_config_file) and fills the e-mail settings
// (getEnvEmailList).
// Calling it again re-applies the presets and decodes the file anew over
// the existing record.
void Intialization(const std::string& name);

}  // namespace Configuration
