#pragma once
// Pacing on the learning engine's heartbeat: after each publication the
// pipeline polls the heartbeat key until its value moves, at most 20 times,
// 25 ms apart.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>

#include "Support_Core/Clock.h"

namespace Featrix {

inline constexpr int kHeartbeatPolls = 20;
// The Tessary build waits for the heartbeat without a poll limit.
#ifdef Tessary_build
inline constexpr bool kUnlimitedHeartbeatWait = true;
#else
inline constexpr bool kUnlimitedHeartbeatWait = false;
#endif
inline constexpr std::chrono::milliseconds kHeartbeatPause{25};

// One read of the heartbeat key: nullopt when the key does not exist,
// otherwise its text (empty after a failed read).
using HeartbeatRead = std::function<std::optional<std::string>()>;

// The value of a heartbeat text; text that is not a number counts as 0.
double heartbeat_number(const std::string& text);

// Polls `read` up to kHeartbeatPolls times, pausing kHeartbeatPause through
// `sleeper` after each poll. The first poll's value is the reference (0
// when the key is missing then); a later value that differs ends the wait
// with true. A missing key prints "Sync with Cognira. Key Doesn't Exist.
// Total retry:  20  current: <poll>" on `console`; after the last poll
// "Cognira not running/updating" is printed and the result is false. A stop
// request ends the wait early with false.
bool wait_for_heartbeat(const HeartbeatRead& read, Support::Sleeper& sleeper,
                        std::ostream& console, std::stop_token stop = {});

}  // namespace Featrix
