#pragma once
// Whether the learning engine can run on the models in the model folder:
// they are bound to the bus key that enciphered them and to the channel list
// they were trained on. Models that do not fit are treated like missing
// ones (a training run), instead of an engine that ends at every start.

#include <optional>
#include <string>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"
#include "Support_Core/Result.h"

namespace launcher {

// What the engine's models depend on.
struct ModelShape {
  std::vector<Configuration::Channel> channels;  // in configuration order
  int split_counter = 0;                          // AI_general.SplitCounter
  bool bounds_limit = false;                      // AI_general.BoundsLimit
};

// Reads every model the engine would load from `dir` (ending in "/"): per
// health group of the channels, "model_<group>" of (members × SplitCounter)
// rows of (members) values, and with BoundsLimit "bound_limit" of one row of
// two values per channel, each deciphered under `bus_key`. The first that
// is missing, unreadable or of another shape is the error. A SplitCounter
// below 1 is the engine's own start-up error: nothing is judged then.
// The channel names count too: every engine run appends its channel list
// to "channelNames" in the folder, so its last line names the channels of
// the run the models last served; another list (a channel renamed or
// moved) does not fit. A folder without that file says nothing of names.
//
// The order: the model files' shapes first, then the names.
// The bytes of the channel-name file's end that are read: its last line
// is looked for there.
inline constexpr std::size_t kMaxChannelNamesTail = 64u * 1024u;

// The channel list as the engine writes it: the names joined by ",".
std::string channel_names_line(const std::vector<Configuration::Channel>& channels);

// The last line of the file at `path` within its last `kMaxChannelNamesTail`
// bytes (without its line break); nullopt when the file cannot be read.
std::optional<std::string> last_line_of_file(const std::string& path);

Support::Status models_fit(const std::string& dir, const ModelShape& shape, const std::string& bus_key);

}  // namespace launcher
