/*
 * Decodes the text and, only when that succeeds, runs the settings check and the service check,
 * whose verdicts are discarded.
 */
#include "Analyra/Startup.h"
#include "Analyra/rootcause/fileIO/ReadJson.h"
#include "ConfigReaders.h"

void FuzzConfig::analyra_reader(const std::string& text) {
  auto config = Analyra::decode_config(text);
  if (!config.ok()) return;
  (void)Analyra::validate_settings(config.value());
  (void)Analyra::validate_service(Analyra::group_params(config.value()));
}
