#pragma once
// The security async feed: one cycle (asyncPayload) gathers the device's
// facts, its two health scores and the buffered events into one message on
// Security_Async_JSON, published at once (never through storage mode), and
// polls the storage trigger; Routine_Security_Async repeats it at its
// period. A cycle with nothing to say publishes nothing.
//
// Schedules, every one measured on the steady clock from the cycle's "now"
// (the wall clock gives only the records' times):
// - static block (connection, hardware, MACAddress, Ethernet, activePorts,
//   agentVersion): the first cycle, then when more than 3600 s passed
//   since the last; it pauses 10 s (through the sleeper) after it probes;
// - the Security score (group 1, capped at 100) and the Monitoring score
//   (group 2, not capped), each when it changed or more than 1800 s after
//   its last record;
// - IPAddress and privateIP when the private IP changed; else IPAddress,
//   privateIP and DeviceName at the first such cycle and then when more
//   than 900 s passed since the last such block;
// - gateway, activePorts and Ethernet whenever they changed;
// - then the buffered events, those of the detector before the readings,
//   as many as keep the message within kMaxPublishedBytes (the others wait
//   in their buffers for the next cycle, which then comes without pause).

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "HealthStore.h"
#include "Records.h"
#include "SecurityEvents.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// A change detector: the value seen last.
template <class T>
struct detectorStruct {
  std::optional<T> previous_value;
  // True when nothing was seen yet or `value` differs; then keeps `value`.
  bool changed(const T& value) {
    if (previous_value && *previous_value == value) return false;
    previous_value = value;
    return true;
  }
};

// The four timers of the feed, set at start-up, on the steady clock: a
// jump of the wall clock neither fires nor silences a schedule.
struct FeedTimers {
  using time_point = std::chrono::steady_clock::time_point;
  time_point monitoring_timer;
  time_point security_timer;
  time_point static_data_timer;
  time_point static_data_timer2;
  static FeedTimers at(time_point t) { return {t, t, t, t}; }
};

// The probes the feed reads (the host probes in the program, fakes in tests).
struct AsyncProbes {
  std::function<std::string()> activePorts;
  std::function<std::string()> connectionType;
  std::function<std::string()> hardwareInfo;
  std::function<std::string()> privateIP;
  std::function<std::string(const std::string& address)> GatewayMac;
};

struct AsyncFeedContext {
  AsyncProbes probes;
  const HealthStore* health = nullptr;
  EventBuffers* buffers = nullptr;
  // The device id (identifier and every record's device_id).
  std::string device_id;
  std::string host_name;
  std::string Net_Interfaces;
  std::string gatewayIP_sync_msg;
  // The network switch, read at every cycle.
  std::function<bool()> network;
  // The agent version (plain GET of agentVersion; "" when unreadable).
  std::function<std::string()> readVersion;
  // The storage trigger, polled once per cycle.
  std::function<void()> check_trigger_security;
  // Publishes a message on a channel; a failure ends the process.
  std::function<void(const std::string& msg, const std::string& channel)> publishData;
  // Called with the error when a message cannot be encoded; ends the
  // process (default: Logger::stop_program).
  std::function<void(const std::string& error)> stop;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::ostream* console = nullptr;
  FeedTimers timers;
};

inline constexpr std::chrono::seconds kStaticPause{10};
inline constexpr std::chrono::seconds kStaticEvery{3600};
inline constexpr std::chrono::seconds kScoreEvery{1800};
inline constexpr std::chrono::seconds kAddressEvery{900};

// The period of the feed in milliseconds, Outlane.Mode_Continuous.Max_async_freq:
// at least 1 and at most kMaxFeedPeriodMs. The error says why not.
inline constexpr double kMaxFeedPeriodMs = 86'400'000;
Support::Status check_feed_period(const char* name, double period_ms);

// The agent version: the plain key agentVersion of `client`, "" when it
// cannot be read or is missing.
inline constexpr const char* kAgentVersionKey = "agentVersion";

// The warning of start-up when `device_id` is empty (no interface but the
// loopback, whose hardware address is all zeros): every record then
// carries an empty device_id. "" otherwise.
std::string empty_device_id_warning(const std::string& device_id);

class SecurityAsyncFeed {
 public:
  explicit SecurityAsyncFeed(AsyncFeedContext context);

  // One cycle: the message it published, or none for a quiet cycle.
  std::optional<std::string> asyncPayload(std::stop_token stop = {});
  // Cycles until `stop`, each at least `period_ms` (whole milliseconds)
  // after the start of the one before.
  void Routine_Security_Async(double period_ms, std::stop_token stop);

 private:
  asyncMsg record(const std::string& message_type, std::string text_value, double number_value = 0,
                  bool monitoring = false) const;

  AsyncFeedContext ctx_;
  detectorStruct<double> healthscore_change_detection;
  detectorStruct<double> Monitoring_healthscore_change_detection;
  detectorStruct<std::string> private_ip_change_detection;
  detectorStruct<std::string> gateway_mac_change_detection;
  detectorStruct<std::string> active_ports_change_detection;
  detectorStruct<std::string> Net_Interfaces_change_detection;
  int isStartUp = 1;
  int isStartUp2 = 1;
  // The last cycle left events in the buffers.
  bool backlog_ = false;
};

}  // namespace Dispatra
