/*
 * Derives the intake settings, the sensor whitelist, the database number and the importer choice
 * from the record, even when decoding refused the text.
 */
#include "ConfigReaders.h"
#include "Configuration_Core/JsonBinder.h"
#include "FuzzCheck.h"
#include "Intakor/IntakeSettings.h"

void FuzzConfig::intakor_reader(const std::string& text) {
  Configuration::ConfigStruct record;
  (void)Configuration::decode_json(text, record);
  const Intakor::IntakeSettings settings = Intakor::from_configuration(record);
  const auto whitelist = Intakor::set_sensor_id_list(settings);
  // Checks sizes only: the list may exceed the configured channels but not fall short.
  QVX_FUZZ_CHECK(whitelist.size() >= settings.Channels.size(), "every channel is whitelisted");
  (void)Intakor::parse_db_number(record.Importer.InputRedis.DB);
  (void)Intakor::select_importers(record.Importer.Type);
}
