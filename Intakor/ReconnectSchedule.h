#pragma once
// The stepped pauses between reconnection attempts of the importers.

#include <chrono>

namespace Intakor {

// MQTT: the pause after pass `pass` of one reconnect loop, given the pause
// used so far (the loop starts at 10 s): 30 s from pass 5, 60 s from 10,
// 300 s from 15 and 3600 s from 20.
std::chrono::seconds mqtt_reconnect_pause(int pass, std::chrono::seconds current);
inline constexpr std::chrono::seconds kMqttFirstPause{10};

// Serial: the pause before the next attempt once `failures` consecutive
// opens or connections have failed, given the pause used so far (starting
// at 5 s): 30 s at 6, 60 s at 11, 300 s at 16 and 3600 s at 21.
std::chrono::seconds serial_retry_pause(int failures, std::chrono::seconds current);
inline constexpr std::chrono::seconds kSerialFirstPause{5};

}  // namespace Intakor
