// config/config.json on any bytes: the library's tree parser and record
// decoder, and every program's own reader of the file (the launcher's
// write-back with the API key included: see ConfigReadersLauncher.cpp).
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigReaders.h"
#include "Configuration_Core/Configuration.h"
#include "Configuration_Core/JsonBinder.h"
#include "Configuration_Core/JsonTree.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Configuration::ConfigStruct record;
  auto decoded = Configuration::decode_json(text, record);
  auto tree = Configuration::parse_json(text);
  QVX_FUZZ_CHECK(tree.ok() == decoded.ok(), "the decoder refuses exactly what the parser refuses");

  FuzzConfig::launcher_reader(text);
  FuzzConfig::intakor_reader(text);
  FuzzConfig::featrix_reader(text);
  FuzzConfig::cognira_reader(text);
  FuzzConfig::analyra_reader(text);
  FuzzConfig::dispatra_reader(text);
  return 0;
}
