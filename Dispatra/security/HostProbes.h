#pragma once
// Every host probe over one set of sources: the program keeps one for the
// whole run (the stateful probes' previous samples live in it), a test
// makes its own over a /proc snapshot and fakes.

#include "HostSources.h"
#include "NetworkProbes.h"
#include "SystemProbes.h"

namespace Dispatra {

struct HostProbes {
  explicit HostProbes(const HostSources& sources = {}) : system(sources), network(sources) {}
  SystemProbes system;
  NetworkProbes network;
};

}  // namespace Dispatra
