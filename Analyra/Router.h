#pragma once
// The channel router: which health groups carry channels and the channel
// names (with their output address) of each group.

#include <string>
#include <vector>

#include "Configuration_Core/ConfigRecords.h"

namespace Analyra {

struct RoutedChannel {
  std::string name;
  std::string address;  // host:port of the channel's bands
};

struct Router {
  std::vector<std::string> groups;                  // decimal texts, sorted as text
  std::vector<std::vector<RoutedChannel>> channels;  // per group, configuration order
};

// Outside security mode: from the configured channels, the group list
// sorted byte by byte ("1", "10", "2"). In security mode: the fixed table,
// group "1" security_0..13 and "Normara" twelve times, group "2"
// monitoring_14..19, all on `redis`.
Router read_router(const std::vector<Configuration::Channel>& channels, bool security,
                   const std::string& redis);

}  // namespace Analyra
