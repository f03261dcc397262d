#pragma once
// The route table of the configured channels, built once at start-up
// before the command line is read: one row of six texts per entry of
// Channels, in order.

#include <array>
#include <string>
#include <vector>

#include "Configuration_Core/Configuration.h"

namespace Dispatra {

// ChanName, the host of InputLocation (the text before its first ":"),
// InputLocation, the host of AILocation, AILocation, Group in decimal.
using RouteRow = std::array<std::string, 6>;

std::vector<RouteRow> readRouter(const Configuration::ConfigStruct& config);

}  // namespace Dispatra
