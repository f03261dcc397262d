#pragma once
// The analytics program's own configuration reader: strict (any value of
// the wrong type ends the program), with the synthetic security channels,
// the learning of groups and channels from the feature feed in network
// mode, and the built-in NQoS channel table.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "Support_Core/Result.h"

namespace Analyra {

using Config = Configuration::ConfigStruct;

// A configuration file larger than this is refused.
inline constexpr std::size_t kMaxConfigBytes = 16u * 1024u * 1024u;

// "config/config.json" when "config/" exists under the working directory,
// else "..//config/config.json".
std::string config_path();

// Decodes `text` strictly. Error texts: "config parsing" followed directly
// by the reason (malformed JSON, or the key path of the first value of the
// wrong type; values are never quoted).
Support::Result<Config> decode_config(const std::string& text);

// ReadJson without its exits: the file of config_path() decoded strictly.
// "config reading<error>" when the file cannot be opened or read.
Support::Result<Config> read_config();

// Appends the 20 synthetic security channels: security_0..13 in group 1,
// monitoring_14..19 in group 2.
void append_security_channels(Config& config);

// The nine NQoS channels (rssi .. detachduration, ids 1-9, group 1, both
// locations 127.0.0.1:5005).
std::vector<Configuration::Channel> NqosChannels();

// Sorts `groups` ascending by their 64-bit integer value (a text that does
// not parse counts 0) by exchange, applying the same exchanges to `lists`.
void customSort(std::vector<std::string>& groups, std::vector<std::vector<std::string>>& lists);

// Bounds of network learning: the feature-feed message read, the channels
// it may hold, and the progress lines (each line, and all of them).
inline constexpr std::size_t kMaxFeedPayloadBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxLearnedChannels = 4096;
inline constexpr std::size_t kMaxLearningLineBytes = 4096;
inline constexpr std::size_t kMaxLearningLogBytes = 64u * 1024u;

// Network learning from one feature-feed payload {group -> {chanId -> ...}},
// read through the shared bounded JSON reader: the channels in group order
// (customSort) and, within a group, ascending channel id (sortNumbers); an
// id that is not a number within 32 bits gives 0. Errors (the message is
// not learned from): too large, not JSON or nested too deep, not an object,
// no channel, more than kMaxLearnedChannels groups and channels (a group
// without channels counting one). Progress lines go to `log`
// when given.
Support::Result<std::vector<Configuration::Channel>> channels_from_feed(const std::string& payload,
                                                                       std::vector<std::string>* log = nullptr);

}  // namespace Analyra
