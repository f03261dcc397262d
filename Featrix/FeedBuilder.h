#pragma once
// The per-message feeds: one value per channel, the rows that the enabled
// root-cause groups collect, their JSON payloads and the stamp value.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ChannelWindows.h"
#include "CycleDetector.h"
#include "Settings.h"
#include "Support_Core/Result.h"

namespace Featrix {

inline constexpr const char* kFeedChannel = "featrix_data_feed";
inline constexpr const char* kRawFeedChannel = "featrix_data_feed_raw";
inline constexpr const char* kStartChannel = "Tessary_Start";
inline constexpr const char* kStampKey = "Featrix_Nano_TS";
inline constexpr const char* kHeartbeatKey = "Quorvex_Nano_TS";

using FeedValues = std::map<std::string, double>;  // ChanName -> value, byte order

struct FeedFrame {
  FeedValues values;
  std::map<int, CycleRow> rows;  // Group -> the group's channel values
};

// Assembles a feed from a location table: the locations in `location_order`
// (first appearance in Channels, so rows keep one column order), and within
// each the channels in configuration order that its table holds. Every value
// is appended to its channel's group row.
FeedFrame build_feed(const std::vector<ChannelSettings>& channels,
                     const std::vector<std::string>& location_order,
                     const RedisInfoTable& locations);

// The feed payload: a flat JSON object ChanName -> number, members in byte
// order. Fails for a non-finite value.
Support::Result<std::string> feed_payload(const FeedValues& values);

// The stamp: the low 32 bits of the Unix time in nanoseconds read as a
// signed 32-bit number, in decimal.
std::string stamp_value(std::chrono::system_clock::time_point now);

}  // namespace Featrix
