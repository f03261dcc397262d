#include "SensorMessage.h"

#include <nlohmann/json.hpp>

namespace Featrix {

SensorMessage get_json_map_slice(std::string_view payload) {
  SensorMessage out;
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    std::vector<double> list;
    if (value.is_array()) {
      bool numbers = true;
      for (const auto& item : value) numbers = numbers && item.is_number();
      if (numbers) {
        list.reserve(value.size());
        for (const auto& item : value) list.push_back(item.get<double>());
      }
    }
    out[key] = std::move(list);
  }
  return out;
}

std::set<std::string> expected_keys(const Settings& settings) {
  std::set<std::string> keys;
  for (const auto& channel : settings.Channels) keys.insert(std::to_string(channel.SensID));
  for (const auto& group : settings.Health_groups) {
    // A group without a tag name is cut by row count: no member to wait for.
    if (group.Enabled && !group.CycleTagName.empty()) keys.insert(group.CycleTagName);
  }
  return keys;
}

bool is_complete(const SensorMessage& message, const std::set<std::string>& expected) {
  for (const auto& key : expected) {
    if (!message.contains(key)) return false;
  }
  return true;
}

SplitMessage split_message(SensorMessage message, const std::vector<GroupSettings>& groups,
                           const SensorInfoTable& sensor_info) {
  SplitMessage out;
  for (const auto& group : groups) {
    if (!group.Enabled) continue;
    auto it = message.find(group.CycleTagName);
    if (it == message.end()) continue;
    if (sensor_info.contains(group.CycleTagName)) {
      out.tags[group.CycleTagName] = it->second;
    } else {
      out.tags[group.CycleTagName] = std::move(it->second);
      message.erase(it);
    }
  }
  for (const auto& [sensor, names] : sensor_info) {
    auto it = message.find(sensor);
    for (const auto& name : names) {
      out.channels[name] = it == message.end() ? std::vector<double>{} : it->second;
    }
  }
  return out;
}

}  // namespace Featrix
