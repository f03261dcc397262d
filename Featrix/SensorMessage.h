#pragma once
// Intake of one sensor-values message: decoding, the completeness test and
// the split into cycle tags and channel values.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ChannelWindows.h"
#include "Settings.h"

namespace Featrix {

// A decoded message: sensor id text (or cycle-tag name) -> values.
using SensorMessage = std::map<std::string, std::vector<double>>;
// CycleTagName -> this message's tag values.
using TagTable = std::map<std::string, std::vector<double>>;

// Decodes a payload that should be a JSON object of number lists. Text that
// is not a JSON object gives no entries. A member whose value is not a list
// of numbers still counts as an entry, with an empty list.
SensorMessage get_json_map_slice(std::string_view payload);

// The keys a message must carry to be processed: the distinct SensID texts
// of the channels and the distinct CycleTagNames of the enabled root-cause
// groups. Two channels that share a sensor id need that id once.
std::set<std::string> expected_keys(const Settings& settings);

// True when every expected key is present in the message.
bool is_complete(const SensorMessage& message, const std::set<std::string>& expected);

// The message split for the pipeline.
struct SplitMessage {
  TagTable tags;
  ChannelValues channels;
};

// Takes each enabled group's tag list out of the message (configuration
// order; a tag that is also some channel's sensor id is copied, so the
// channel keeps its values), then gives every channel of
// `sensor_info` the list under its sensor id (empty when absent).
SplitMessage split_message(SensorMessage message, const std::vector<GroupSettings>& groups,
                           const SensorInfoTable& sensor_info);

}  // namespace Featrix
