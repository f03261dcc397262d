#include "SafeRedis_Core/MasterConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Exit.h"
#include "Support_Core/Utf8.h"

namespace SafeRedis {
namespace {

constexpr const char* kConfigPath = "config/config.json";
constexpr const char* kParentConfigPath = "..//config//config.json";

void numbers_as_doubles(nlohmann::json& j) {
  if (j.is_number_integer() || j.is_number_unsigned()) {
    j = j.get<double>();
  } else if (j.is_object() || j.is_array()) {
    for (auto& element : j) numbers_as_doubles(element);
  }
}

}  // namespace

nlohmann::json Get_master_config() {
  std::ifstream in(kConfigPath, std::ios::binary);
  if (!in) {
    in.clear();
    in.open(kParentConfigPath, std::ios::binary);
  }
  if (!in) {
    Support::exit_with_message(2, std::string("open ") + kParentConfigPath + ": " +
                                      std::strerror(errno) + " (nor " + kConfigPath + ")");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Bytes that are not UTF-8 spoil one text value, not the whole file.
  auto doc = nlohmann::json::parse(Support::repair_utf8(text), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  numbers_as_doubles(doc);
  return doc;
}

std::string get_api_key() {
  const nlohmann::json config = Get_master_config();
  auto general = config.find("General");
  if (general == config.end() || !general->is_object()) {
    Support::exit_with_message(2, "configuration: \"General\" is missing or not an object");
  }
  std::string passed = Switches().get_string(kSwitchApiKey);
  if (!passed.empty()) return passed;
  if (const char* env = std::getenv("api_key"); env != nullptr && *env != '\0') return env;
  auto key = general->find("APIkey");
  if (key == general->end() || !key->is_string()) {
    Support::exit_with_message(
        2,
        "no API key: the QVX_API_KEY switch and the api_key environment variable are empty "
        "and \"General.APIkey\" is missing or not text");
  }
  return key->get<std::string>();
}

}  // namespace SafeRedis
