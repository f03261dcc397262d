/*
 * The decode result is ignored, so the settings and their initialization also run on whatever
 * record a refused text leaves.
 */
#include "ConfigReaders.h"
#include "Configuration_Core/JsonBinder.h"
#include "Featrix/ChannelWindows.h"
#include "Featrix/Startup.h"

void FuzzConfig::featrix_reader(const std::string& text) {
  Configuration::ConfigStruct record;
  (void)Configuration::decode_json(text, record);
  const Featrix::Settings settings = Featrix::settings_from(record);
  (void)Featrix::initialize_all_ds(settings);
}
