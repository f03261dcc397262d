/*
 * Turns a JSON payload into number lists by key, tests that the needed keys are there, and splits
 * the result into cycle tags and channel values. Decoding reports trouble through DecodeNotes and
 * does not fail, so a refused text simply yields an empty message. Completeness looks at keys
 * alone, which is why unusable members stay as empty lists.
 */
#include "SensorMessage.h"

#include <nlohmann/json.hpp>

#include "Logging_Core/TextForm.h"
#include "Support_Core/FloatRange.h"
#include "Support_Core/JsonRead.h"

namespace Featrix {

SensorMessage get_json_map_slice(std::string_view payload, DecodeNotes* notes) {
  DecodeNotes local;
  DecodeNotes& n = notes ? *notes : local;
  // Clears what an earlier call left, so one notes object can be reused across messages.
  n = DecodeNotes{};
  SensorMessage out;
  if (payload.size() > kMaxSensorValuesBytes) {
    n.refused = "message of " + std::to_string(payload.size()) + " bytes, more than the " +
                std::to_string(kMaxSensorValuesBytes) + " accepted";
    return out;
  }
  auto doc = Support::read_json(payload);
  if (!doc) {
    n.refused = doc.error().text;
    return out;
  }
  if (!doc.value().is_object()) return out;
  for (const auto& [key, value] : doc.value().items()) {
    std::vector<double> list;
    if (value.is_array()) {
      // One item that is not a number empties the whole list, whereas an out-of-range number is
      // dropped alone: [1, 1e39, 2] gives [1, 2] and dropped = 1.
      bool numbers = true;
      for (const auto& item : value) numbers = numbers && item.is_number();
      if (numbers) {
        list.reserve(value.size());
        for (const auto& item : value) {
          const double v = item.get<double>();
          if (Support::fits_f32(v)) {
            list.push_back(v);
          } else if (n.dropped++ == 0) {
            n.first_dropped = "key \"" + key + "\", value " + Logger::float_text(v) +
                              " is beyond the range of a 32-bit float";
          }
        }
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
    // A tag name that is also a sensor id must stay in the message for the channel loop below.
    // Otherwise the list is moved out and its entry erased; a later group with the same tag finds
    // no entry, but the tag is already in out.tags.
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
