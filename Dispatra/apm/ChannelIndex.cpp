/*
 * Builds a name lookup over the configured channels once, then answers it for each band message
 * without walking the configuration again. The constructor fills the two members together: the map
 * holds positions in the vector, and lookups hand out pointers into that vector. Those pointers
 * stay valid because nothing adds entries after construction.
 */
#include "ChannelIndex.h"

#include <algorithm>

namespace Dispatra {

ChannelIndex::ChannelIndex(const Configuration::ConfigStruct& config) {
  const auto& listed = config.Outlane.Alert_Detection.PriorityFaultDetection.Channels;
  channels_.reserve(config.Channels.size());
  by_name_.reserve(config.Channels.size());
  for (const auto& c : config.Channels) {
    // A name configured again keeps its first entry, as a walk from the
    // front finds it.
    if (!by_name_.try_emplace(c.ChanName, channels_.size()).second) continue;
    // The map stored the vector's size just before this entry is pushed, so both must advance
    // together.
    IndexedChannel indexed;
    indexed.entry = &c;
    for (const auto& g : config.Health_groups) {
      if (g.GroupID == c.Group) {
        indexed.group_name = g.GroupName;
        break;
      }
    }
    indexed.priority = std::find(listed.begin(), listed.end(), c.ChanName) != listed.end();
    channels_.push_back(std::move(indexed));
  }
}

const IndexedChannel* ChannelIndex::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &channels_[it->second];
}

void ChannelIndex::resolve(const Cognira& bands, BandEntries& out) const {
  out.clear();
  for (const auto& [gid, channels] : bands) {
    for (const auto& [name, band] : channels) out.push_back(find(name));
  }
}

}  // namespace Dispatra
