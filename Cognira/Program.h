#pragma once
// The running engine around the runs: start-up in order, the shutdown
// listener, the two feed subscriber tasks, the pre-data heartbeat and the
// run driver. Thin loops; the decisions live in the pieces they call.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "Intake.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace Cognira {

inline constexpr const char* kFeedChannel = "featrix_data_feed";
inline constexpr const char* kRawFeedChannel = "featrix_data_feed_raw";

// The feed task of one channel: subscribes through the wrapper, logs
// "subscribed to featrix data", then hands every payload (nothing for a
// failed receive) to `on_payload` until enoughData is set at a message or
// `stop` is requested.
void subscribe_feed(const SafeRedis::RedisClient& client, const std::string& channel,
                    IntakeFlags& flags, const std::function<void(const std::optional<std::string>&)>& on_payload,
                    Support::Sleeper& sleeper, std::stop_token stop);

// Until haveData is set: every second the narrow heartbeat, through the
// wrapper and then as a plain SET, and "[mainX] updating ts". Then logs
// "initial data received".
void waitForData(const SafeRedis::RedisClient& client, IntakeFlags& flags, Support::Clock& clock,
                 Support::Sleeper& sleeper, std::stop_token stop = {});

// The program's entry (main).
int run(int argc, char** argv);

}  // namespace Cognira
