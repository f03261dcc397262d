/*
 * Runs one receive loop per channel and turns each payload into a stored score, a buffered record
 * or a published event. The subscription functions bind a channel, a coding and a handler to the
 * shared loop, which blocks until stop is requested and rides out lost connections itself.
 * Handlers report nothing back to the loop: a payload that does not decode ends in a bounded log
 * line and the next one is received. Once the loop returns, the subscription closes its line bound
 * with finish.
 */
#include "InboundTasks.h"

#include <ostream>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"

namespace Dispatra {

namespace inbound_tasks {
namespace {

void write_error(const InboundContext& ctx, const std::string& line) {
  if (ctx.error_log) {
    ctx.error_log(line);
  } else {
    Logger::ErrorLogger.Print(line);
  }
}

void print(const InboundContext& ctx, const std::string& line) {
  if (ctx.console != nullptr) *ctx.console << line << '\n';
}

}  // namespace
}  // namespace inbound_tasks

// The limit counts raw bytes, cut before outside_text handles them. A text of 600 bytes shows its
// first 512 followed by "... (600 bytes)", so the suffix gives the full size.
std::string logged_payload(const std::string& text) {
  if (text.size() <= kMaxLoggedPayloadBytes) return Logger::outside_text(text);
  return Logger::outside_text(std::string_view(text).substr(0, kMaxLoggedPayloadBytes)) + "... (" +
         std::to_string(text.size()) + " bytes)";
}

void receive_loop(const SafeRedis::RedisClient& client, const std::string& channel, InboundCoding coding,
                  const std::function<void(const std::string&)>& on_message, Support::Sleeper& sleeper,
                  const std::function<void(const std::string&)>& error_log, std::stop_token stop) {
  SafeRedis::Subscription subscription =
      coding == InboundCoding::Wrapper ? SafeRedis::Subscribe(client, channel, SafeRedis::Custom_decrypt)
                                       : SafeRedis::Subscription(client, channel);
  // An unreachable server is met by the first receive, as an outage.
  if (coding != InboundCoding::Wrapper) (void)subscription.open();
  // True from the first failed receive until a reopen or a receive succeeds. It limits the error
  // line to one per outage, and a failure after a successful reopen counts as a new outage.
  bool outage = false;
  while (!stop.stop_requested()) {
    Support::Result<std::string> message =
        coding == InboundCoding::Plain ? subscription.receive(stop)
                                       : SafeRedis::Subscriber(subscription, SafeRedis::Custom_decrypt, stop);
    if (!message) {
      // A receive that ends because of the stop request is a normal exit, so it is told apart
      // before anything is logged as an outage.
      if (stop.stop_requested()) return;
      if (!outage) {
        error_log("Receiving on " + Logger::outside_text(channel) +
                  " failed: " + Logger::outside_text(message.error().text) + "; subscribing again every " +
                  std::to_string(kResubscribePause.count()) + " s");
        outage = true;
      }
      // The pause comes before the reopen, so even a server that accepts and drops connections at
      // once is retried no faster than the pause allows.
      if (!sleeper.sleep_for(kResubscribePause, stop)) return;
      if (subscription.open()) {
        Logger::InfoLogger.Print("Subscribed to " + Logger::outside_text(channel) + " again");
        outage = false;
      }
      continue;
    }
    // Reached with the flag still set when the reopen reported failure but a later receive
    // delivered a message all the same.
    if (outage) {
      Logger::InfoLogger.Print("Subscribed to " + Logger::outside_text(channel) + " again");
      outage = false;
    }
    on_message(message.value());
  }
}

void analytics_message(const InboundContext& ctx, const std::string& text) {
  // Comes before decoding, so even an unreadable first message ends a wait for it. The flag tells
  // of an arrival, not of stored scores.
  ctx.health->mark_update();
  const auto now = ctx.clock->steady_now();
  UnreadableLines& lines = *ctx.analytics_lines;
  lines.settle(now, [&](const std::string& line) { inbound_tasks::write_error(ctx, line); });
  std::vector<std::string> refused;
  auto entries = decode_health_entries(text, &refused);
  if (!entries) {
    // One admission covers both lines, so the payload and its reason are written together or not
    // at all.
    if (lines.admit(now)) {
      inbound_tasks::write_error(ctx, logged_payload(text));
      inbound_tasks::write_error(ctx, "Failed to parse Analyra redis data. Err: " + entries.error().text);
    }
    return;
  }
  // Each refused entry needs its own admission. A line held back affects only the log; the valid
  // entries are merged either way.
  for (const std::string& line : refused) {
    if (lines.admit(now)) inbound_tasks::write_error(ctx, line);
  }
  ctx.health->merge(entries.value());
}

void normara_message(const InboundContext& ctx, bool network, const std::string& text) {
  // The line bounds run on the steady clock, which wall-clock changes do not move; the record's
  // timestamp below uses the wall clock.
  const auto now = ctx.clock->steady_now();
  const auto to_alert_log = [&](const std::string& line) { ctx.alert_log->ilog(kAlertLogName, line); };
  ctx.normara_lines->settle(now, to_alert_log);
  std::string warning;
  auto record = normara_record(text, ctx.source, getEdgeDateTime(ctx.clock->now()), &warning);
  if (!record) {
    if (ctx.normara_lines->admit(now)) to_alert_log("Error parsing message on Normara Output: " + record.error().text);
    return;
  }
  if (!warning.empty()) Logger::WarningLogger.Print(warning);
  // Has to stay ahead of the hand-over below, which moves the record out in buffered mode. The
  // JSON is built only when there is a console to show it.
  if (ctx.console != nullptr) {
    Support::JsonWriter w;
    write_record(w, record.value());
    auto shown = w.finish();
    inbound_tasks::print(ctx, "NORMARA_MSG: " + (shown ? shown.value() : shown.error().text));
  }
  if (network) {
    ctx.publish_event({record.value()}, {record.value().device_id});
  } else {
    ctx.buffers->append_normara(std::move(record.value()));
  }
}

void sensors_message(const InboundContext& ctx, const std::string& text) {
  const auto now = ctx.clock->steady_now();
  ctx.sensors_lines->settle(now, [&](const std::string& line) { inbound_tasks::write_error(ctx, line); });
  auto record = sensors_record(text, ctx.source, getEdgeDateTime(ctx.clock->now()));
  if (!record) {
    // For an unreadable message the console line shares the admission with the error line, so a
    // flood is bounded on both outputs.
    if (ctx.sensors_lines->admit(now)) {
      inbound_tasks::print(ctx, std::string(kSensorsChannel) + " " + logged_payload(text));
      inbound_tasks::write_error(ctx, "Skipped a message on Sensors: " + record.error().text);
    }
    return;
  }
  inbound_tasks::print(ctx, std::string(kSensorsChannel) + " " + logged_payload(text));
  inbound_tasks::print(ctx, "Sensors Dataaa: " + logged_payload(text));
  ctx.buffers->append_sensors(std::move(record.value()));
}

void analytics_subscription(const InboundContext& ctx, std::stop_token stop) {
  // The callbacks capture ctx by reference, which holds because the loop runs them on this call
  // and returns before ctx can go away.
  receive_loop(
      ctx.client, kAnalyticsChannel, InboundCoding::Wrapper,
      [&](const std::string& text) { analytics_message(ctx, text); }, *ctx.sleeper,
      [&](const std::string& line) { inbound_tasks::write_error(ctx, line); }, stop);
  ctx.analytics_lines->finish([&](const std::string& line) { inbound_tasks::write_error(ctx, line); });
}

void test_subscribe(const InboundContext& ctx, std::stop_token stop) {
  // Read once before the loop, so a later change of the switch has no effect on this run. Without
  // a network function, events are buffered.
  const bool network = ctx.network && ctx.network();
  receive_loop(
      ctx.client, kNormaraChannel, InboundCoding::PlainName,
      [&](const std::string& text) { normara_message(ctx, network, text); }, *ctx.sleeper,
      [&](const std::string& line) { inbound_tasks::write_error(ctx, line); }, stop);
  ctx.normara_lines->finish([&](const std::string& line) { ctx.alert_log->ilog(kAlertLogName, line); });
}

void sensors_subscribe(const InboundContext& ctx, std::stop_token stop) {
  receive_loop(
      ctx.client, kSensorsChannel, InboundCoding::Plain,
      [&](const std::string& text) { sensors_message(ctx, text); }, *ctx.sleeper,
      [&](const std::string& line) { inbound_tasks::write_error(ctx, line); }, stop);
  // Runs after the last message, with the same writer that settle uses for this channel.
  ctx.sensors_lines->finish([&](const std::string& line) { inbound_tasks::write_error(ctx, line); });
}

}  // namespace Dispatra
