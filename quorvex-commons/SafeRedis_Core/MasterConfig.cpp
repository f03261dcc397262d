#include "SafeRedis_Core/MasterConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "Configuration_Core/JsonTree.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace master_config {
namespace {

constexpr const char* kConfigPath = "config/config.json";
constexpr const char* kParentConfigPath = "..//config//config.json";

// The generic map of a parsed document, every number as a 64-bit float; of
// keys given twice the later wins. The parser bounds the nesting
// (Configuration::kMaxJsonDepth), and so the recursion here.
nlohmann::json to_map(const Configuration::JsonNode& node) {
  using Kind = Configuration::JsonNode::Kind;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return node.boolean;
    case Kind::Integer: return static_cast<double>(node.integer);
    case Kind::Unsigned: return static_cast<double>(node.unsigned_integer);
    case Kind::Float: return node.number;
    case Kind::String: return node.text;
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items) out.push_back(to_map(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& member : node.members) out[member.key] = to_map(member.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace master_config

nlohmann::json Get_master_config() {
  const char* path = master_config::kConfigPath;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    in.clear();
    path = master_config::kParentConfigPath;
    in.open(path, std::ios::binary);
  }
  if (!in) {
    Support::exit_with_message(2, std::string("open ") + master_config::kParentConfigPath + ": " +
                                      std::strerror(errno) + " (nor " + master_config::kConfigPath + ")");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The loader's reader: depth-limited, so a hostile nesting is refused
  // instead of exhausting the stack, and bytes that are not UTF-8 spoil one
  // text value, not the whole file. Its messages never quote the file.
  auto doc = Configuration::parse_json(text);
  if (!doc) {
    std::cerr << "configuration " << path << ": " << doc.error().text
              << "; taken as empty" << std::endl;
    return nlohmann::json::object();
  }
  if (!doc.value().is_object()) {
    std::cerr << "configuration " << path << ": not a JSON object; taken as empty" << std::endl;
    return nlohmann::json::object();
  }
  return master_config::to_map(doc.value());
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
