/*
 * Reads the settings once, then builds the tables for each security mode whose validation passes;
 * one mode's refusal leaves the other to run.
 */
#include "Cognira/Startup.h"
#include "Cognira/Tables.h"
#include "ConfigReaders.h"

void FuzzConfig::cognira_reader(const std::string& text) {
  Cognira::ConfigRead read = Cognira::settings_from_json(text);
  for (bool security : {false, true}) {
    if (!Cognira::validate_settings(read.settings, security).ok()) continue;
    Cognira::RunMode mode;
    mode.security = security;
    (void)Cognira::build_tables(read.settings, mode);
  }
}
