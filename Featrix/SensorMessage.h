#pragma once
// Intake of one sensor-values message: decoding, the completeness test and
// the split into cycle tags and channel values.

#include <cstddef>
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

// The largest SensorValues payload read. The intake writes one mean per
// sensor (some tens of bytes each); a larger text is refused unread, as
// every channel sharing a sensor keeps a copy of its list.
inline constexpr std::size_t kMaxSensorValuesBytes = 1u << 20;

// What decoding noted beside the entries.
struct DecodeNotes {
  // Why the whole text was refused (beyond kMaxSensorValuesBytes, not JSON,
  // nested deeper than Support::kMaxJsonDepth, a number beyond a 64-bit
  // float); empty when it was read.
  std::string refused;
  // Values dropped from their lists: beyond the range of a 32-bit float,
  // which the learning engine keeps every channel value as.
  std::size_t dropped = 0;
  std::string first_dropped;  // the first of them, for the warning
};

// Decodes a payload that should be a JSON object of number lists. Text that
// is not a JSON object gives no entries. A member whose value is not a list
// of numbers still counts as an entry, with an empty list; a number beyond
// a 32-bit float leaves its list alone (noted in `notes`).
SensorMessage get_json_map_slice(std::string_view payload, DecodeNotes* notes = nullptr);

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
