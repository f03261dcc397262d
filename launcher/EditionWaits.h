#pragma once
// What the security use case's output program waits for, told on the
// console once each when it has come: the first health result of the
// analytics (channel Analytics; until then the output program judges no
// group) and the resource monitor's learned bounds (monitoring_14_UB ..
// monitoring_18_UB; until then the monitor is silent). The output program's
// own console is not the user's, so the launcher says it.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "Support_Core/Clock.h"

namespace launcher {

inline constexpr std::chrono::seconds kBoundsPollPeriod{5};
inline constexpr std::chrono::milliseconds kHealthReceiveWait{1000};

struct EditionWaitProbes {
  // Waits at most the given time for a health result; true when one came.
  std::function<bool(std::chrono::milliseconds)> health_result;
  // Whether every learned bound is present now.
  std::function<bool()> bounds_present;
};

// Polls the probes (the bounds every kBoundsPollPeriod, steps paced by
// `sleeper`) until both have come or `stop` is requested, and says each
// once through `say` when it comes.
void watch_security_waits(const EditionWaitProbes& probes, const std::function<void(const std::string&)>& say,
                          Support::Sleeper& sleeper, std::stop_token stop);

}  // namespace launcher
