/*
 * Runs the startup decoder alone; a refusal is as acceptable as success.
 */
#include "ConfigReaders.h"
#include "Dispatra/Startup.h"

void FuzzConfig::dispatra_reader(const std::string& text) {
  (void)Dispatra::decode_startup_config(text);
}
