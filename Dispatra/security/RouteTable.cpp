/*
 * Turns each configured channel into one row of six texts; a location without a colon serves whole
 * as its own host, since find then gives npos and substr takes everything.
 */
#include "RouteTable.h"

namespace Dispatra {

namespace route_table {
namespace {

std::string host_of(const std::string& location) { return location.substr(0, location.find(':')); }

}  // namespace
}  // namespace route_table

std::vector<RouteRow> readRouter(const Configuration::ConfigStruct& config) {
  std::vector<RouteRow> table;
  table.reserve(config.Channels.size());
  for (const Configuration::Channel& c : config.Channels) {
    table.push_back({c.ChanName, route_table::host_of(c.InputLocation), c.InputLocation,
                     route_table::host_of(c.AILocation), c.AILocation, std::to_string(c.Group)});
  }
  return table;
}

}  // namespace Dispatra
