// The launcher reads the file into its own record and writes it back with
// the API key: the written file must parse to the same document with only
// the key changed.
#include <nlohmann/json.hpp>

#include "ConfigReaders.h"
#include "Configuration_Core/JsonBinder.h"
#include "FuzzCheck.h"
#include "launcher/LauncherConfig.h"

void FuzzConfig::launcher_reader(const std::string& text) {
  launcher::mainjason record;
  (void)Configuration::decode_json(text, record);

  nlohmann::json master = launcher::parse_master_config(text);
  QVX_FUZZ_CHECK(master.is_object(), "the generic map is always an object");
  auto written = launcher::config_with_api_key(master, "key-\x01\"\xc3\xa9");
  if (!written.ok()) {
    auto general = master.find("General");
    QVX_FUZZ_CHECK(general == master.end() || !general->is_object(),
                   "the write-back fails only without a General object");
    return;
  }
  master["General"]["APIkey"] = "key-\x01\"\xc3\xa9";
  QVX_FUZZ_CHECK(launcher::parse_master_config(written.value()) == master,
                 "the written configuration is the same document with the key");
}
