/*
 * Loads the launcher's configuration record from JSON and can write an API key given from outside
 * back into config/config.json. Decoding runs through a field table that maps member names to
 * parts of the record, and faults are gathered in the result or printed, so that the caller
 * decides whether the start goes on. The write-back works on a separate generic tree of the same
 * file, not on the record. An optional second file is decoded last, into the same record. Paths
 * are relative, so the working directory must be set before the read.
 */
#include "LauncherConfig.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Configuration_Core/JsonTree.h"
#include "Configuration_Core/UntakenMembers.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/Exit.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/JsonWriter.h"

namespace launcher {
namespace launcher_config {
namespace {

using Configuration::DecodeContext;
using Configuration::Field;
using Configuration::JsonNode;

// An optional section: present once the file holds an object for it.
template <class T, std::optional<T> mainjason::*Member>
Field<mainjason> optional_field(std::string_view name) {
  return {name, [](mainjason& record, const JsonNode& value, DecodeContext& ctx) {
            // A null leaves the section as it was: absent after the first file, and not cleared
            // when a second file is decoded into the same record.
            if (value.is_null()) return;
            if (!value.is_object()) {
              T scratch;  // records the mismatch, keeps the section absent
              Configuration::decode_value(scratch, value, ctx);
              return;
            }
            auto& section = record.*Member;
            // Emplacing again would throw away what an earlier file put into the section.
            if (!section) section.emplace();
            Configuration::decode_value(*section, value, ctx);
          }};
}

// Recursive copy that keeps the three number kinds apart, so a large integer is not rounded
// through a double. Object members end up sorted by key, not in the file's order.
nlohmann::json to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Boolean: return node.boolean;
    case JsonNode::Kind::Integer: return node.integer;
    case JsonNode::Kind::Unsigned: return node.unsigned_integer;
    case JsonNode::Kind::Float: return node.number;
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case JsonNode::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : node.members) o[m.key] = to_json(m.value);  // the later key wins
      return o;
    }
  }
  return nullptr;
}

// An empty result alone is no failure, since an empty file gives one too: callers must look at
// `error`, which is set when the file does not open.
std::string read_whole(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path.string() + ": " + std::strerror(errno);
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace
}  // namespace launcher_config

// The unnamed argument carries only a type and picks the overload for this record. The table is
// built on the first call and shared afterwards.
const Configuration::FieldTable<mainjason>& json_fields(std::type_identity<mainjason>) {
  static const Configuration::FieldTable<mainjason> table = {
      QVX_JSON_FIELD(mainjason, General),
      QVX_JSON_FIELD(mainjason, AI_general),
      QVX_JSON_FIELD(mainjason, Health_groups),
      QVX_JSON_FIELD(mainjason, Channels),
      QVX_JSON_FIELD(mainjason, Outlane),
      QVX_JSON_FIELD(mainjason, Importer),
      QVX_JSON_FIELD(mainjason, Monitoring_Alert_Threshold),
      launcher_config::optional_field<Configuration::NetworkingSettings, &mainjason::Networking>("Networking"),
      launcher_config::optional_field<Configuration::ClosedLoopSettings, &mainjason::Closed_loop>("Closed_loop"),
      launcher_config::optional_field<Configuration::ZookeeperSettings, &mainjason::zookeeper>("zookeeper"),
      launcher_config::optional_field<Configuration::Computer_vision, &mainjason::ComputerVision>("ComputerVision"),
  };
  return table;
}

namespace {

// `malformed`, when given, takes a read file's parse error instead of the
// console.
void decode_config_text(const std::filesystem::path& path, mainjason& record, std::ostream& out,
                        std::string* malformed, std::string* text_read) {
  std::string error;
  std::string text = launcher_config::read_whole(path, error);
  if (!error.empty()) out << "config reading " << error << std::endl;
  auto decoded = Configuration::decode_json(text, record);
  if (!decoded) {
    // A file that did not open also arrives here with an empty text; its parse error goes to the
    // console, so that a missing file is not taken for malformed JSON.
    if (malformed != nullptr && error.empty()) {
      *malformed = decoded.error().text;
    } else {
      out << "config Parsing " << decoded.error().text << std::endl;
    }
    return;
  }
  // Issues in single members are only printed; the decoding still counts as done.
  for (const auto& issue : decoded.value()) {
    out << "config Parsing " << issue.path << ": " << issue.message << std::endl;
  }
  if (text_read != nullptr && error.empty()) *text_read = std::move(text);
}

}  // namespace

void decode_config_file(const std::filesystem::path& path, mainjason& record, std::ostream& out) {
  decode_config_text(path, record, out, nullptr, nullptr);
}

ConfigTextFaults decode_config_file_checked(const std::filesystem::path& path, mainjason& record,
                                           std::ostream& out) {
  ConfigTextFaults faults;
  std::string text;
  decode_config_text(path, record, out, &faults.malformed, &text);
  // Empty when the file was not opened or not decoded, which leaves the untaken members
  // unsearched.
  if (!text.empty()) {
    if (auto untaken = Configuration::untaken_members(text)) {
      faults.untaken = std::move(untaken.value().places);
      faults.untaken_count = untaken.value().count;
    }
  }
  return faults;
}

std::vector<std::string> untaken_member_lines(const ConfigTextFaults& faults) {
  std::vector<std::string> lines;
  for (const auto& place : faults.untaken) {
    if (lines.size() == kMostUntakenLines) break;
    lines.push_back("config/config.json: " + Logger::outside_text(place) +
                    " is taken by no program of the agent (a misspelt name?): it is ignored");
  }
  // The count can exceed the places listed: with a count of 12 and 5 lines written, the last line
  // speaks of 7 more.
  if (faults.untaken_count > lines.size()) {
    lines.push_back("config/config.json: " + std::to_string(faults.untaken_count - lines.size()) +
                    " more members are taken by no program of the agent");
  }
  return lines;
}

std::string api_key_from_outside(const char* env_value, const std::string& switch_value) {
  // A variable that is set but empty counts as unset, so the switch still applies. When both are
  // empty, the empty result means that no key was given.
  if (env_value != nullptr && *env_value != '\0') return env_value;
  return switch_value;
}

nlohmann::json parse_master_config(const std::string& text) {
  auto tree = Configuration::parse_json(text);  // takes bytes that are not UTF-8 as U+FFFD
  // An unreadable text becomes an empty object, which config_with_api_key then refuses for want of
  // a General section.
  if (!tree || !tree.value().is_object()) return nlohmann::json::object();
  return launcher_config::to_json(tree.value());
}

Support::Result<std::string> config_with_api_key(nlohmann::json master, const std::string& key) {
  // Only APIkey is replaced or added; General is never created, and the other members pass through
  // unchanged.
  auto general = master.find("General");
  if (general == master.end() || !general->is_object()) {
    return Support::Error::failure("General is not an object in the configuration");
  }
  (*general)["APIkey"] = key;
  Support::WriteOptions options;
  options.indent = 1;
  return Support::write_json(master, options);
}

ReadJsonResult readJson(bool apm_overlay, const std::string& switch_key, std::ostream& out,
                        const std::function<void(const std::string&)>& log_error, const KeyCheck& key_check) {
  ReadJsonResult result;
  result.faults = decode_config_file_checked("config/config.json", result.record, out);
  // A text that is not JSON ends the start: its key is not written into it.
  if (!result.faults.malformed.empty()) return result;
  result.Api_key_Flag = api_key_from_outside(std::getenv("QVX_API_KEY"), switch_key);

  if (!result.Api_key_Flag.empty() && key_check) {
    // The refused key stays in Api_key_Flag and the file is left untouched; the caller must look
    // at key_refused before using the key.
    if (auto checked = key_check(result.Api_key_Flag); !checked) result.key_refused = checked.error().text;
  }
  if (!result.Api_key_Flag.empty() && result.key_refused.empty()) {
    // The library's two paths (config/, then ..//config//); none: status 2.
    Configuration::JsonFileBytes file = Configuration::readJsonFile("config.json");
    // Built from the file's own bytes, so members the record has no field for survive the rewrite.
    // The record keeps the APIkey it decoded earlier, which is why callers prefer Api_key_Flag.
    auto text = config_with_api_key(parse_master_config(file.bytes), result.Api_key_Flag);
    if (!text) Support::exit_with_message(2, text.error().text);
    // 0600 whatever the old file's mode: it holds the key.
    auto written = Support::replace_whole({"", "config/config.json"}, text.value(), 0600);
    // Not fatal: this run still has the key in Api_key_Flag, but the file does not hold it for the
    // next start.
    if (!written) {
      std::string msg = "API key not written to config/config.json: " + written.error().text;
      out << msg << std::endl;
      log_error(msg);
    }
  }

  // Decoded after the write-back, so nothing from this file reaches config/config.json. Its parse
  // errors are printed and do not set `faults`.
  if (apm_overlay) decode_config_file("config/apm-config.json", result.record, out);
  return result;
}

}  // namespace launcher
