#include "ApmTasks.h"

#include "ApmMessages.h"
#include "BandWarmUp.h"
#include "FaultDetection.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Readers.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/BusCipher.h"
#include "Logging_Core/Throttle.h"

namespace Dispatra {

namespace {

// Receives the next payload; false when the task should end. A failed
// receive is logged and paced so a dead server never makes a tight loop.
bool receive(const ApmContext& ctx, SafeRedis::Subscription& sub, const char* source,
             std::stop_token stop, std::string& payload) {
  for (;;) {
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, stop);
    if (stop.stop_requested()) return false;
    if (got) {
      payload = std::move(got.value());
      return true;
    }
    Logger::ErrorLogger.Print(std::string("Failed to receive ") + source +
                              " redis data. Err: " + Logger::outside_text(got.error().text));
    if (!ctx.sleeper->sleep_for(kReceiveBackOff, stop)) return false;
  }
}

// Adds an encoded message, in plain, to `out`; one that could not be encoded
// is logged and left out, one cut or refused by kMaxPublishedBytes is
// logged.
void add_encoded(SafeRedis::WriteBatch& out, const char* channel, const Support::Result<Encoded>& json) {
  if (!json) {
    Logger::ErrorLogger.Print(std::string("Failed to encode the message for ") + channel +
                              ". Err: " + json.error().text);
    return;
  }
  const Encoded& e = json.value();
  if (e.kept < e.total) {
    Logger::ErrorLogger.Print(std::string(e.kept == 0 ? "Refused the message for " : "Cut the message for ") +
                              channel + " to " + std::to_string(e.kept) + " of its " +
                              std::to_string(e.total) + " records: the limit is " +
                              std::to_string(kMaxPublishedBytes) + " bytes");
  }
  if (e.text.empty()) return;
  out.Publish_UnSafe(channel, e.text);
}

// The same for a message encoded here within kMaxPublishedBytes.
template <class Msg>
void add_message(SafeRedis::WriteBatch& out, const char* channel, const Msg& msg) {
  add_encoded(out, channel, encode_within(msg, kMaxPublishedBytes));
}

// Lines about what a decoder left out of a message, each kind throttled.
struct DropLines {
  Logger::WarningThrottle values;
  Logger::WarningThrottle repeats;

  void report(const Dropped& d, const char* what, const Support::Clock& clock) {
    if (d.values > 0) {
      if (const auto pass = values.admit(clock.steady_now()); pass.write) {
        Logger::WarningLogger.Print(std::string("Refused ") + std::to_string(d.values) + " " + what +
                                    " of a message for a number out of range, first: " +
                                    Logger::outside_text(d.first) + pass.suffix());
      }
    }
    if (d.repeats > 0) {
      if (const auto pass = repeats.admit(clock.steady_now()); pass.write) {
        Logger::WarningLogger.Print("Left out " + std::to_string(d.repeats) +
                                    " records of groups that the message held already" + pass.suffix());
      }
    }
  }
};

// Receivers and errors are not looked at.
void publish(const ApmContext& ctx, const char* channel, const Support::Result<Encoded>& json) {
  SafeRedis::WriteBatch out;
  add_encoded(out, channel, json);
  (void)out.send(ctx.bus);
}

std::string bounded(const std::string& text) {
  if (text.size() <= kMaxLoggedPayload) return Logger::outside_text(text);
  return Logger::outside_text(text.substr(0, kMaxLoggedPayload)) + "... (" +
         std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string band_channel(const Configuration::ConfigStruct& config) {
  return std::string(kBandChannel) + (config.Outlane.SendRaw ? "_RAW" : "");
}

void Routine_APM_Sync(const ApmContext& ctx, std::stop_token stop) {
  const auto& config = *ctx.config;
  const bool priority = config.Outlane.Alert_Detection.PriorityFaultDetection.Enabled;
  Logger::InfoLogger.Print(priority ? "Priority fault detection is enabled"
                                    : "Normal fault detection is enabled");
  FaultDetector detector(config, priority ? FaultDetector::Mode::Priority : FaultDetector::Mode::Normal,
                         ctx.device_id, *ctx.ids, *ctx.clock);
  if (walk_limit(config.AI_general.SplitCounter, detector.settings().NumberOfCycles) <= 0) {
    Logger::WarningLogger.Print(
        "The fault window takes no rows at this SplitCounter and sensitivity: no fault alert "
        "can be raised");
  }
  BandWarmUp warm_up(ctx.band_warm_up);
  if (warm_up.length() > 0) {
    Logger::InfoLogger.Print("Fault detection judges the bands of each engine run from its band message " +
                             std::to_string(warm_up.length() + 1) + " on: the engine is warming up before");
  }
  SafeRedis::Subscription sub =
      SafeRedis::Subscribe(ctx.bus, band_channel(config), SafeRedis::Custom_decrypt);
  std::string payload;
  DropLines drops;
  BandEntries entries;  // the channels of the message, looked up once for both passes
  BandEntries judged_entries;  // those of its channels past their warm-up
  while (!stop.stop_requested()) {
    if (!ctx.sleeper->sleep_for(kSyncPacing, stop)) return;
    Logger::InfoLogger.Print("Waiting on Cgr Module to send data...");
    if (!receive(ctx, sub, "Cognira", stop, payload)) return;
    Dropped dropped;
    auto bands = decode_cognira(payload, &dropped);
    drops.report(dropped, "bands", *ctx.clock);
    if (!bands) {
      Logger::ErrorLogger.Print("Failed to parse Cognira redis data. Err: " +
                                Logger::outside_text(bands.error().text));
      continue;
    }
    Notes notes;
    // The bands of the engine's warm-up are published, not judged.
    const bool judged = warm_up.settled(bands.value());
    if (warm_up.restarted()) {
      Logger::InfoLogger.Print("The learning engine started a new run: its first " +
                               std::to_string(warm_up.length()) + " band messages are not judged");
    }
    detector.channels().resolve(bands.value(), entries);
    std::vector<std::string> back;
    if (ctx.returns) back = ctx.returns->take(bands.value(), ctx.clock->steady_now());
    for (const auto& name : back) {
      Logger::InfoLogger.Print("channel " + Logger::outside_text(name) +
                               " is back in the band messages: its bands are not judged for " +
                               std::to_string(ctx.returns->length()) +
                               " band messages, nor its group's health score: the engine warms it up again");
    }
    Support::Result<MQTTMsg<asyncMsg>> faults = Support::Error::failure(kFeedListEmpty);
    if (judged && ctx.returns) {
      // Only the channels past their warm-up are judged, looked up as such.
      const Cognira kept = ctx.returns->judged(bands.value());
      detector.channels().resolve(kept, judged_entries);
      faults = detector.detect(kept, judged_entries, notes);
    } else if (judged) {
      faults = detector.detect(bands.value(), entries, notes);
    }
    log_notes(notes);
    // The fault message and the sync message leave in one round trip, in
    // that order.
    SafeRedis::WriteBatch out;
    if (faults) {
      add_message(out, kAsyncChannel, faults.value());
      Logger::InfoLogger.Print("Processed fault detection");
    }
    auto sync = encode_apm_sync_message(bands.value(), entries, config, ctx.device_id, *ctx.clock, notes);
    log_notes(notes);
    add_encoded(out, kSyncChannel, sync);
    (void)out.send(ctx.bus);
    Logger::InfoLogger.Print("Processed Cgr data");
  }
}

void Routine_APM_Async(const ApmContext& ctx, HealthScoreQueue& window, std::stop_token stop) {
  const auto& config = *ctx.config;
  GroupHold hold;
  if (ctx.returns) hold = [returns = ctx.returns](std::int32_t group) { return returns->group_warming(group); };
  HealthAlerting alerts(window, *ctx.ids, std::move(hold));
  SafeRedis::Subscription sub =
      SafeRedis::Subscribe(ctx.bus, ANALYRA_REDIS_KEY, SafeRedis::Custom_decrypt);
  std::string payload;
  DropLines drops;
  while (!stop.stop_requested()) {
    Logger::InfoLogger.Print("Waiting on Anr Module to send data...");
    if (!receive(ctx, sub, "Analyra", stop, payload)) return;
    Dropped dropped;
    auto groups = decode_analyra(payload, &dropped);
    drops.report(dropped, "group records", *ctx.clock);
    if (!groups) {
      Logger::ErrorLogger.Print(bounded(payload));
      Logger::ErrorLogger.Print("Failed to parse Analyra redis data. Err: " +
                                Logger::outside_text(groups.error().text));
      continue;
    }
    Logger::InfoLogger.Print("Received from Anr. Processing...");
    Notes notes;
    auto msg = encode_apm_async_message(groups.value(), config, ctx.device_id, window, alerts,
                                        *ctx.clock, notes);
    log_notes(notes);
    if (!msg || msg.value().total > 0) publish(ctx, kAsyncChannel, msg);
    Logger::InfoLogger.Print("Processed Anr data");
  }
}

}  // namespace Dispatra
