/*
 * Builds the security async message cycle by cycle and publishes it. A cycle probes the device,
 * compares the results with the change detectors and timers, and collects a record for whatever is
 * due; buffered events then fill the bytes left, and the whole is encoded and sent. Detectors,
 * timers, start-up flags and backlog_ carry over from one cycle to the next without a lock, so
 * cycles of one feed must not overlap. The routine repeats the cycle and reads backlog_ to decide
 * whether to pause.
 */
#include "AsyncFeed.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "Logging_Core/Logger.h"
#include "Logging_Core/Stop.h"
#include "SecurityEnvelope.h"
#include "SecurityOutput.h"

namespace Dispatra {

namespace async_feed {
namespace {

// What the network-mode form adds around the envelope besides the device
// id: {"deviceId":"","data":} and slack.
constexpr std::size_t kNetworkEnvelopeBytes = 32;

}  // namespace
}  // namespace async_feed

Support::Status check_feed_period(const char* name, double period_ms) {
  if (!std::isfinite(period_ms) || period_ms < 1 || period_ms > kMaxFeedPeriodMs) {
    return Support::Error::failure(std::string(name) + " must be a number of milliseconds from 1 to " +
                                   std::to_string(static_cast<long long>(kMaxFeedPeriodMs)));
  }
  return {};
}

std::string empty_device_id_warning(const std::string& device_id) {
  if (!device_id.empty()) return "";
  return "No network interface with a hardware address but the loopback: every security record carries an "
         "empty device_id";
}

SecurityAsyncFeed::SecurityAsyncFeed(AsyncFeedContext context) : ctx_(std::move(context)) {
  if (!ctx_.stop) ctx_.stop = [](const std::string& error) { Logger::stop_program(1, error); };
}

// Reads the wall clock for each record, so records of one message may differ in time. Text facts
// leave number_value at 0; scores leave the text empty.
asyncMsg SecurityAsyncFeed::record(const std::string& message_type, std::string text_value, double number_value,
                                   bool monitoring) const {
  asyncMsg r;
  r.device_id = ctx_.device_id;
  r.edge_datetime = getEdgeDateTime(ctx_.clock->now());
  r.use_case_id = "security";
  r.message_type = message_type;
  r.text_value = std::move(text_value);
  r.number_value = number_value;
  r.group_id = monitoring ? 2 : 1;
  r.group_name = monitoring ? "Monitoring" : "Security";
  r.rank = 1;
  return r;
}

std::optional<std::string> SecurityAsyncFeed::asyncPayload(std::stop_token stop) {
  std::vector<asyncMsg> records;
  FeedTimers& t = ctx_.timers;
  const std::string ports = ctx_.probes.activePorts();
  // One "now" serves every schedule check of the cycle, while the timers are set from fresh
  // readings and may therefore lie after it.
  const auto now = ctx_.clock->steady_now();

  if (now - t.static_data_timer > kStaticEvery || isStartUp == 1) {
    if (ctx_.console != nullptr) {
      for (int i = 0; i < 5; ++i) *ctx_.console << ">>************************************************>>first static data\n";
    }
    // Set before the probes and the pause, so the time they take does not push the next static
    // block back.
    t.static_data_timer = ctx_.clock->steady_now();
    const std::string connection = ctx_.probes.connectionType();
    const std::string hardware = ctx_.probes.hardwareInfo();
    ctx_.sleeper->sleep_for(kStaticPause, stop);
    records.push_back(record("connection", connection));
    records.push_back(record("hardware", hardware));
    records.push_back(record("MACAddress", ctx_.device_id));
    records.push_back(record("Ethernet", ctx_.Net_Interfaces));
    records.push_back(record("activePorts", ports));
    records.push_back(record("agentVersion", ctx_.readVersion()));
    isStartUp = 0;
  }

  // Capped before the change check: a rise from 104 to 110 stays 100 and counts as no change.
  const double security = std::min(100.0, health_percent(*ctx_.health, 1));
  const double monitoring = health_percent(*ctx_.health, 2);
  ctx_.check_trigger_security();
  const std::string ip = ctx_.probes.privateIP();
  const std::string gateway = ctx_.probes.GatewayMac(ctx_.gatewayIP_sync_msg);

  if (healthscore_change_detection.changed(security)) {
    t.security_timer = ctx_.clock->steady_now();
    records.push_back(record("HealthScore", "", security));
  }
  if (Monitoring_healthscore_change_detection.changed(monitoring)) {
    t.monitoring_timer = ctx_.clock->steady_now();
    records.push_back(record("HealthScore", "", monitoring, true));
  }
  // A change recorded above has just set this timer to a moment not before now, so the difference
  // is not above zero and the score is not recorded twice.
  if (now - t.security_timer > kScoreEvery) {
    t.security_timer = ctx_.clock->steady_now();
    records.push_back(record("HealthScore", "", security));
  }
  if (now - t.monitoring_timer > kScoreEvery) {
    t.monitoring_timer = ctx_.clock->steady_now();
    records.push_back(record("HealthScore", "", monitoring, true));
  }
  // The first cycle always lands here, as the detector has seen nothing yet. DeviceName therefore
  // waits for the first cycle in which the address stays the same.
  if (private_ip_change_detection.changed(ip)) {
    records.push_back(record("IPAddress", ip));
    records.push_back(record("privateIP", ip));
  } else if (now - t.static_data_timer2 > kAddressEvery || isStartUp2 == 1) {
    t.static_data_timer2 = ctx_.clock->steady_now();
    records.push_back(record("IPAddress", ip));
    records.push_back(record("privateIP", ip));
    records.push_back(record("DeviceName", ctx_.host_name));
    isStartUp2 = 0;
  }
  if (gateway_mac_change_detection.changed(gateway)) records.push_back(record("gateway", gateway));
  if (active_ports_change_detection.changed(ports)) records.push_back(record("activePorts", ports));
  if (Net_Interfaces_change_detection.changed(ctx_.Net_Interfaces)) {
    records.push_back(record("Ethernet", ctx_.Net_Interfaces));
  }
  // The events go into the message up to the published-message bound; the
  // rest wait in their buffers for the next cycle.
  std::size_t used = envelope_bytes(ctx_.device_id, ASYNC_CHANNEL_DEFINITION_ID) + async_feed::kNetworkEnvelopeBytes +
                     ctx_.device_id.size();
  // Each record counts its encoded size plus one byte for the separator. One that cannot be sized
  // counts as 0 here; an encoding error is dealt with further down.
  for (const asyncMsg& r : records) used += encoded_size(r).value_or(0) + 1;
  const std::size_t facts = records.size();
  // The sizes are unsigned, so facts that already fill the message must give a budget of 0 rather
  // than a subtraction that wraps to a huge one.
  backlog_ = !ctx_.buffers->drain(records, used < kMaxPublishedBytes ? kMaxPublishedBytes - used : 0);
  if (backlog_) {
    Logger::WarningLogger.Print("Security async message full after " + std::to_string(records.size() - facts) +
                                " events: the others wait for the next cycle");
  }
  if (records.empty()) return std::nullopt;

  SecurityEnvelope e;
  // The network form's extra bytes were reserved above whatever the switch says, so the message
  // bound holds in either mode.
  if (ctx_.network && ctx_.network()) e.deviceId = ctx_.device_id;
  e.device_id = ctx_.device_id;
  e.channel_definition_id = ASYNC_CHANNEL_DEFINITION_ID;
  e.empty_texts = true;
  auto text = encode_envelope(e, records);
  if (!text) {
    // Detectors and timers have already moved on, so a later cycle would not bring these facts
    // again by itself.
    ctx_.stop("Failed to encode the security async message: " + text.error().text);
    return std::nullopt;  // reached only when the stop function returns (tests)
  }
  ctx_.publishData(text.value(), kSecurityAsyncChannel);
  return text.value();
}

// With a period of 1000 ms, a cycle of 300 ms is followed by a pause of 700. One that overruns, as
// the static pause can cause, is followed at once by the next, and missed periods are not made up
// for, since each start is read anew.
void SecurityAsyncFeed::Routine_Security_Async(double period_ms, std::stop_token stop) {
  const auto period = std::chrono::milliseconds(static_cast<long long>(period_ms));
  while (!stop.stop_requested()) {
    const auto start = ctx_.clock->steady_now();
    (void)asyncPayload(stop);
    const auto spent = ctx_.clock->steady_now() - start;
    if (spent < period && !backlog_) {
      if (!ctx_.sleeper->sleep_for(period - spent, stop)) return;
    }
  }
}

}  // namespace Dispatra
