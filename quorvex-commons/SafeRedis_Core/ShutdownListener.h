#pragma once
// The shutdown listener every module runs in a task of its own: the launcher
// stops the agent by publishing "Terminate" on Activation_Result.

#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"

namespace SafeRedis {

inline constexpr const char* kActivationChannel = "Activation_Result";
inline constexpr const char* kTerminateCommand = "Terminate";
inline constexpr const char* kTerminateMessage = "Terminate command received. Ending module";

// Subscribes to Activation_Result under its plain name in every crypto mode
// (on its own connection) and compares payloads in plain. A payload of
// exactly the 9 bytes "Terminate" writes "Terminate command received. Ending
// module" to standard error and ends the process with status 2 at once
// (logs and standard streams flushed, no destructors, other tasks do not
// finish). Any other payload: a 3-second pause, then the next message. A
// receive error: its text as one line on standard output, the pause, then
// receive again (re-subscribing). Never returns.
[[noreturn]] void SubscribeRegister(RedisClient client,
                                    Support::Sleeper& sleeper = Support::real_sleeper());

}  // namespace SafeRedis
