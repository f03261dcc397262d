/*
 * Flattens per-location channel values into a single feed and renders it as text. The
 * name-to-value map from build_feed is what feed_payload serialises, while its rows feed the cycle
 * tracking; nothing is kept between calls.
 */
#include "FeedBuilder.h"

#include "Support_Core/JsonWriter.h"

namespace Featrix {

FeedFrame build_feed(const std::vector<ChannelSettings>& channels,
                     const std::vector<std::string>& location_order,
                     const RedisInfoTable& locations) {
  FeedFrame frame;
  for (const auto& location : location_order) {
    auto table = locations.find(location);
    if (table == locations.end()) continue;
    for (const auto& channel : channels) {
      auto entry = table->second.find(channel.ChanName);
      if (entry == table->second.end()) continue;
      frame.values[channel.ChanName] = entry->second;
      // A channel held by two locations adds two row entries, while `values` keeps only the later
      // location's number.
      frame.rows[channel.Group].push_back(entry->second);
    }
  }
  return frame;
}

Support::Result<std::string> feed_payload(const FeedValues& values) {
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& [name, value] : values) w.key(name).number(value);
  w.end_object();
  return w.finish();
}

std::string stamp_value(std::chrono::system_clock::time_point now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Unsigned narrowing keeps the low bits: 3000000000 ns becomes -1294967296.
  auto low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
  return std::to_string(static_cast<std::int32_t>(low));
}

}  // namespace Featrix
