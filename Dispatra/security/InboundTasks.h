#pragma once
// The inbound subscriptions of the security side, each a task body that
// runs until its stop token is requested:
// - analytics_subscription: Analytics on the output server through the bus
//   wrapper into the health store;
// - test_subscribe: the outside detector's events on Normara (plain
//   channel name, payload deciphered as the wrapper does), published at
//   once in network mode, else buffered;
// - sensors_subscribe: the outside sensors program's readings on Sensors
//   (plain), buffered.
// A message that does not decode, lacks a key or has a value of another
// type is logged and skipped; the task goes on. Its lines are bounded per
// channel (UnreadableLines): a flood of such messages writes a few lines a
// minute and their count.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "AlertLog.h"
#include "HealthStore.h"
#include "Records.h"
#include "SafeRedis_Core/RedisClient.h"
#include "SecurityEvents.h"
#include "Support_Core/Clock.h"
#include "UnreadableLines.h"

namespace Dispatra {

// Pause after a failed receive before subscribing again, so a dead
// subscription cannot spin.
inline constexpr std::chrono::seconds kResubscribePause{1};

// How a channel is subscribed and its payloads read.
enum class InboundCoding {
  Wrapper,         // name and payload through the bus wrapper
  PlainName,       // plain name, payload deciphered as the wrapper does
  Plain,           // plain name and payload
};

// Receives on `channel` of `client` and hands each payload to `on_message`
// until `stop`. A failed receive is never a message: it writes one line
// through `error_log` for the outage (not one per retry), pauses
// kResubscribePause through `sleeper` and subscribes again; the recovery
// is noted in the info log.
void receive_loop(const SafeRedis::RedisClient& client, const std::string& channel, InboundCoding coding,
                  const std::function<void(const std::string&)>& on_message, Support::Sleeper& sleeper,
                  const std::function<void(const std::string&)>& error_log, std::stop_token stop);

struct InboundContext {
  // pubsub_redis's client.
  SafeRedis::RedisClient client;
  HealthStore* health = nullptr;
  EventBuffers* buffers = nullptr;
  EventSource source;
  // The network switch, read once when test_subscribe starts.
  std::function<bool()> network;
  // Network mode: publishes event records at once for the given devices
  // (alertAbnormalPayload_Network_Normara).
  std::function<void(const std::vector<asyncMsg>&, const std::vector<std::string>&)> publish_event;
  // The dated alert log (ilog) of the events that do not decode.
  AlertLog* alert_log = nullptr;
  Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  // Progress lines and received data (none when null).
  std::ostream* console = nullptr;
  // Error lines (default: the error logger).
  std::function<void(const std::string&)> error_log;
  // The bounds of the lines of unreadable messages, one a channel (shared
  // by the copies of a context).
  std::shared_ptr<UnreadableLines> analytics_lines = std::make_shared<UnreadableLines>(kAnalyticsChannel);
  std::shared_ptr<UnreadableLines> normara_lines = std::make_shared<UnreadableLines>(kNormaraChannel);
  std::shared_ptr<UnreadableLines> sensors_lines = std::make_shared<UnreadableLines>(kSensorsChannel);
};

// Analytics: sets analytics_update on every message, then merges the
// entries; a message that does not decode gives two error lines (its text,
// then "Failed to parse Analyra redis data. Err: " and why) and leaves the
// store as it was; an entry refused gives its line. These lines are
// bounded by analytics_lines.
void analytics_message(const InboundContext& ctx, const std::string& text);
// Normara: the event record, published or buffered; a message that does
// not decode gives the line "Error parsing message on Normara Output: "
// and why in the dated alert log QVXAlerts (and "Logged: " and it on the
// console), bounded by normara_lines, whose count line goes there too.
void normara_message(const InboundContext& ctx, bool network, const std::string& text);
// Sensors: the channel name and the payload on the console, then the
// reading record, buffered; a message that does not decode gives the
// console line and an error line, bounded by sensors_lines.
void sensors_message(const InboundContext& ctx, const std::string& text);

void analytics_subscription(const InboundContext& ctx, std::stop_token stop);
void test_subscribe(const InboundContext& ctx, std::stop_token stop);
void sensors_subscribe(const InboundContext& ctx, std::stop_token stop);

// An outside text shortened to at most this many bytes for a log line.
inline constexpr std::size_t kMaxLoggedPayloadBytes = 512;
std::string logged_payload(const std::string& text);

}  // namespace Dispatra
