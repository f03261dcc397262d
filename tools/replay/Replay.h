#pragma once
// The replay loop: one data line of the CSV per feed period, each line's
// payload published once, problems reported and counted, never a stop on a
// bad line.

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <stop_token>
#include <string>

#include "Publisher.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Replay {

struct Counts {
  std::size_t lines = 0;           // data lines read
  std::size_t published = 0;       // payloads sent
  std::size_t dropped_lines = 0;   // lines that were no row
  std::size_t dropped_values = 0;  // single values left out of their row
  std::size_t failed = 0;          // payloads the server did not take
};

using ProblemLog = std::function<void(const std::string&)>;

// Reads the header, then publishes the payload of data line k at k periods
// after the first one (a dropped line keeps its period, so the rows stay on
// the CSV's time line). Blank lines are passed over. Ends at the end of the
// input or when `stop` is requested. Error: the header is unusable.
Support::Result<Counts> replay(std::istream& in, std::chrono::milliseconds period, Publisher& publisher,
                               Support::Clock& clock, Support::Sleeper& sleeper, const ProblemLog& problem,
                               std::stop_token stop = {});

}  // namespace Replay
