#pragma once
// The end-of-training watcher of a group: waits for QVX_END, which the
// learning engine publishes when a training run has built its models, then
// stops the group's worker and wakes its pending receive.

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Analyra::rootcause {

// The pause after a failed receive before the next try (which dials and
// subscribes again).
inline constexpr std::chrono::seconds kReceiveBackoff{1};

// The wake-up message the watcher publishes on the group's cycle channel.
inline constexpr const char* kWakeUp = "xxx";

// The cycle channel of a group.
std::string cycleChannel(const std::string& groupID);

// EndOfAI: subscribes to QVX_END through the wrapper on a connection of
// its own, waits for one message (its content is not looked at; a failed
// receive is no message: it is logged, and after kReceiveBackoff the next
// receive subscribes again), sets `stop`, and publishes kWakeUp on the
// group's cycle channel through `rTest`'s command connection. With
// `ended`, a stop is requested on it too, together with `stop` (it ends the
// worker's cloud call under way). Returns early, without setting `stop`,
// when `cancel` is requested.
void EndOfAI(std::atomic<bool>& stop, const std::string& groupid_string, const SafeRedis::RedisClient& rTest,
             Support::Sleeper& sleeper, std::stop_token cancel, std::stop_source* ended = nullptr);

}  // namespace Analyra::rootcause
