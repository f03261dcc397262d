#include "ApmTasks.h"

#include <optional>
#include <vector>

#include "ApmMessages.h"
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

// The judged bands of a message: a group left without a judged band is left
// out, as if the message had not carried it (no fault row for it); nothing
// when no band is judged.
std::optional<Cognira> judged_bands(const Cognira& bands, const Configuration::TakenBands& taken) {
  Cognira out;
  std::size_t i = 0;
  for (const auto& [gid, channels] : bands) {
    ChannelData kept;
    for (const auto& entry : channels) {
      if (taken.judged(i++)) kept.push_back(entry);
    }
    if (!kept.empty()) out.emplace_back(gid, std::move(kept));
  }
  if (out.empty() && !bands.empty()) return std::nullopt;
  return out;
}

// The lines about held bands: a new engine run, a channel back or first
// carried, a hold ended at its bound. Outside input causes them, so each
// kind writes a few lines a minute at most, with the count of the rest.
struct HoldLines {
  Logger::WarningThrottle back{kHoldLineInterval};
  Logger::WarningThrottle first{kHoldLineInterval};
  Logger::WarningThrottle released{kHoldLineInterval};
  Logger::WarningThrottle runs{kHoldLineInterval};

  void report(const Configuration::TakenBands& taken, const Configuration::BandHoldSettings& s,
              const Support::Clock& clock) {
    const auto now = clock.steady_now();
    if (taken.run_started && s.warm_up > 0) {
      if (const auto pass = runs.admit(now); pass.write) {
        Logger::InfoLogger.Print("The learning engine started a new run: its first " + std::to_string(s.warm_up) +
                                 " band messages are not judged" + pass.suffix());
      }
    }
    for (const auto& name : taken.returned) {
      if (const auto pass = back.admit(now); pass.write) {
        Logger::InfoLogger.Print("channel " + Logger::outside_text(name) +
                                 " is back in the band messages: its bands are not judged for " +
                                 std::to_string(s.return_hold) +
                                 " band messages, while the engine refills its window" + pass.suffix());
      }
    }
    for (const auto& name : taken.first_seen) {
      if (const auto pass = first.admit(now); pass.write) {
        Logger::InfoLogger.Print("channel " + Logger::outside_text(name) +
                                 " comes into the band messages of this engine run: its bands are not judged for " +
                                 std::to_string(s.warm_up) + " band messages, while the engine warms it up" +
                                 pass.suffix());
      }
    }
    for (const auto& name : taken.released) {
      if (const auto pass = released.admit(now); pass.write) {
        Logger::WarningLogger.Print("channel " + Logger::outside_text(name) + " has not been judged for " +
                                    std::to_string(Configuration::max_held_in_a_row(s)) +
                                    " band messages in a row (its readings keep coming back): it is judged "
                                    "again" + pass.suffix());
      }
    }
  }
};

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
  std::vector<std::string> names;
  for (const auto& c : config.Channels) names.push_back(c.ChanName);
  Configuration::BandHolds holds(ctx.holds, names);
  const int warm_up = ctx.holds.warm_up;
  if (warm_up > 0) {
    Logger::InfoLogger.Print("Fault detection judges the bands of each engine run from its band message " +
                             std::to_string(warm_up + 1) + " on: the engine is warming up before");
  }
  HoldLines hold_lines;
  SafeRedis::Subscription sub =
      SafeRedis::Subscribe(ctx.bus, band_channel(config), SafeRedis::Custom_decrypt);
  std::string payload;
  DropLines drops;
  BandEntries entries;  // the channels of the message, looked up once for both passes
  BandEntries judged_entries;  // those of its channels not held back
  std::vector<Configuration::BandEntry> view;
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
    // The bands the engine's messages show misplaced are published, not
    // judged.
    view.clear();
    for (const auto& [gid, channels] : bands.value()) {
      for (const auto& [name, band] : channels) view.push_back({name, band.U, band.R, band.L});
    }
    const Configuration::TakenBands taken = holds.take(view);
    hold_lines.report(taken, ctx.holds, *ctx.clock);
    detector.channels().resolve(bands.value(), entries);
    Support::Result<MQTTMsg<asyncMsg>> faults = Support::Error::failure(kFeedListEmpty);
    if (const auto kept = judged_bands(bands.value(), taken)) {
      detector.channels().resolve(*kept, judged_entries);
      faults = detector.detect(*kept, judged_entries, notes);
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
  HealthAlerting alerts(window, *ctx.ids);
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
