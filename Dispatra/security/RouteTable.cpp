#include "RouteTable.h"

namespace Dispatra {

namespace {

std::string host_of(const std::string& location) { return location.substr(0, location.find(':')); }

}  // namespace

std::vector<RouteRow> readRouter(const Configuration::ConfigStruct& config) {
  std::vector<RouteRow> table;
  table.reserve(config.Channels.size());
  for (const Configuration::Channel& c : config.Channels) {
    table.push_back({c.ChanName, host_of(c.InputLocation), c.InputLocation, host_of(c.AILocation),
                     c.AILocation, std::to_string(c.Group)});
  }
  return table;
}

}  // namespace Dispatra
