/*
 * Turns the configured channels, or a fixed table, into two parallel lists, where groups[i] owns
 * the channels at channels[i].
 */
#include "Router.h"

#include <algorithm>

namespace Analyra {

Router read_router(const std::vector<Configuration::Channel>& channels, bool security,
                   const std::string& redis) {
  Router r;
  if (security) {
    r.groups = {"1", "2"};
    r.channels.resize(2);
    for (int i = 0; i < 14; ++i) r.channels[0].push_back({std::string("security_").append(std::to_string(i)), redis});
    for (int i = 0; i < 12; ++i) r.channels[0].push_back({"Normara", redis});
    for (int i = 14; i < 20; ++i) r.channels[1].push_back({std::string("monitoring_").append(std::to_string(i)), redis});
    return r;
  }
  for (const auto& c : channels) {
    const std::string g = std::to_string(c.Group);
    if (std::find(r.groups.begin(), r.groups.end(), g) == r.groups.end()) r.groups.push_back(g);
  }
  std::sort(r.groups.begin(), r.groups.end());
  // The sort has to come before this loop, because the channel lists follow the order of the
  // groups: with groups 2 and 10, the list of "10" takes index 0 and that of "2" index 1.
  for (const auto& g : r.groups) {
    std::vector<RoutedChannel> list;
    for (const auto& c : channels) {
      if (std::to_string(c.Group) == g) list.push_back({c.ChanName, c.AILocation});
    }
    r.channels.push_back(std::move(list));
  }
  return r;
}

}  // namespace Analyra
