#include "Pipeline.h"

#include <chrono>
#include <ostream>
#include <sstream>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Featrix {

Support::Result<std::unique_ptr<Pipeline>> Pipeline::create(Settings settings, PipelineContext ctx) {
  auto tables = initialize_all_ds(settings);
  if (!tables) return tables.error();
  return std::unique_ptr<Pipeline>(
      new Pipeline(std::move(settings), ctx, std::move(tables).value()));
}

Pipeline::Pipeline(Settings settings, PipelineContext ctx, ChannelTables tables)
    : settings_(std::move(settings)),
      ctx_(ctx),
      tables_(std::move(tables)),
      cycles_(make_cycle_states(settings_.Health_groups)),
      expected_(expected_keys(settings_)),
      gap_report_(key_labels(settings_)),
      recorder_(settings_) {
  for (const auto& state : cycles_) any_rc_ = any_rc_ || state.doRC;
}

void Pipeline::write_pending() {
  // A line may queue no further lines, but move the queue out all the same.
  std::vector<std::function<void()>> lines;
  lines.swap(pending_);
  for (auto& write : lines) write();
}

Support::Result<MessageOutcome> Pipeline::process(std::string_view payload) {
  // Whatever way the pass ends, its lines are written before the caller
  // goes on (and before any error line of its own). The lines own or
  // outlive what they show: copies, the tables, or the payloads that
  // redis_pubsub() writes out before it returns.
  struct WriteAtEnd {
    Pipeline& pipeline;
    ~WriteAtEnd() { pipeline.write_pending(); }
  } at_end{*this};
  later([text = std::string(payload)] {
    Logger::InfoLogger.Println("Intakor Data: ", Logger::outside_text(text));
  });
  DecodeNotes decoded;
  SensorMessage message = get_json_map_slice(payload, &decoded);
  if (!decoded.refused.empty()) {
    later([why = std::move(decoded.refused)] {
      Logger::ErrorLogger.Println("Intakor Data refused:", Logger::outside_text(why));
    });
  }
  if (decoded.dropped > 0) {
    if (auto d = dropped_.admit(ctx_.clock.steady_now()); d.write) {
      std::string text = decoded.first_dropped;
      if (decoded.dropped > 1) {
        text += " (and " + std::to_string(decoded.dropped - 1) + " more in this message)";
      }
      text = Logger::outside_text(text) + "; only such values are dropped" + d.suffix();
      later([text = std::move(text)] { Logger::WarningLogger.Println("Reading refused:", text); });
    }
  }
  later([size = message.size()] {
    Logger::InfoLogger.Println("Unmarshalled Data Size: " + std::to_string(size));
  });
  // A message lacking a configured key is not passed on; the gap is said
  // once per change, not once a feed period.
  PayloadGaps gaps = payload_gaps(message, expected_);
  if (auto line = gap_report_.note(gaps, ctx_.clock.steady_now(), ctx_.clock.now())) {
    later([line = std::move(*line)] { (line.error ? Logger::ErrorLogger : Logger::InfoLogger).Print(line.text); });
  }
  if (!gaps.missing.empty()) return MessageOutcome::Incomplete;
  if (settings_.Record) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  ctx_.clock.now().time_since_epoch())
                  .count();
    if (auto status = recorder_.record(message, ms); !status) return status.error();
  }
  SplitMessage split =
      split_message(std::move(message), settings_.Health_groups, tables_.internal_sensor_info_ds);

  // The record line shows the raw record as it is now: its window does not
  // change again before the lines are written, its published values do.
  insertInternalUserDataDs(tables_, split.channels, settings_.SendRaw,
                           [this](const std::string& name, const UserDataDs& record,
                                  const RawUserDataDs& raw) {
                             RecordTextMemo* memo = &record_memos_[name];
                             later([name, &record, raw, memo] {
                               Logger::InfoLogger.Println("internalRAWUserDataDs: ",
                                                          Logger::outside_text(name),
                                                          record_text(record, raw, *memo));
                             });
                           });
  later([this] { ctx_.console << "recieved data\n"; });
  feature_engineer_slice();
  updateDS3slice();

  // The feed is built before the cycle test: the test needs the rows it
  // is about to append to hold a cycle within its byte limit.
  FeedFrame feed = build_feed(settings_.Channels, tables_.location_order,
                              tables_.internal_redis_info_ds);
  std::ostringstream cycle_console;
  auto notes = is_new_cycle(cycles_, settings_.Health_groups, settings_.SplitCounter, split.tags,
                            feed.rows, cycle_console);
  if (std::string text = cycle_console.str(); !text.empty()) {
    later([this, text = std::move(text)] { ctx_.console << text; });
  }
  for (const CappedCycle& cap : notes.capped) {
    later([cap] {
      if (cap.by_bytes) {
        Logger::WarningLogger.Println("Cycle of group", cap.group, "reached", cap.bytes,
                                      "bytes in", cap.rows, "rows (limit", kMaxCyclePayloadBytes,
                                      "bytes) without ending; publishing it as finished");
      } else {
        Logger::WarningLogger.Println("Cycle of group", cap.group, "reached", kMaxCycleRows,
                                      "rows without ending; publishing it as finished");
      }
    });
  }
  redis_pubsub(feed);
  return MessageOutcome::Processed;
}

void Pipeline::note_outcome(const std::string& name, bool raw, PassOutcome outcome) {
  auto& silent = raw ? silent_raw_ : silent_feature_;
  const char* path = raw ? "(raw)" : "(feature)";
  auto it = silent.find(name);
  if (outcome == PassOutcome::Published) {
    if (it == silent.end()) return;
    later([name, path, count = it->second] {
      Logger::InfoLogger.Println("Channel", Logger::outside_text(name), path,
                                 "publishes again after", count,
                                 count == 1 ? "message" : "messages", "without a value");
    });
    silent.erase(it);
    return;
  }
  if (it != silent.end()) {
    ++it->second;
    return;
  }
  silent.emplace(name, 1);
  // A channel without a value (its message list was empty or no list of
  // numbers, or its window is 0 long) would otherwise stay silently at its
  // last value, like one whose result is not finite or beyond a 32-bit
  // float; a non-finite value in a window keeps the channel silent until it
  // has left the window.
  std::string why = outcome == PassOutcome::NoInput
                        ? "has no input value"
                        : "gave a value that is not finite or beyond a 32-bit float";
  later([name, path, why = std::move(why)] {
    Logger::WarningLogger.Println("Channel", Logger::outside_text(name), path,
                                  why + "; keeping its last value");
  });
}

void Pipeline::feature_engineer_slice() {
  if (settings_.SendRaw) {
    for (auto& [name, raw] : tables_.internalRAWUserDataDs) {
      // Both tables hold the same names.
      auto channel = tables_.internalUserDataDs.find(name);
      if (channel != tables_.internalUserDataDs.end()) {
        note_outcome(name, true, raw_pass(channel->second, raw));
      }
    }
  }
  for (auto& [name, record] : tables_.internalUserDataDs) {
    note_outcome(name, false, feature_pass(record, ctx_.noise));
  }
}

void Pipeline::updateDS3slice() {
  if (settings_.SendRaw) {
    update_locations(tables_.internalRAWUserDataDs, tables_.internal_redis_info_ds_raw,
                     [this](const std::string& name, double value) {
                       later([name, value] {
                         Logger::InfoLogger.Println("internal_redis_info_ds_raw",
                                                    Logger::outside_text(name), value);
                       });
                     });
  }
  update_locations(tables_.internalUserDataDs, tables_.internal_redis_info_ds);
}

void Outbox::send_feed(const std::string& stamp_value, const std::string* raw, const std::string* feed) {
  stamp(stamp_value);
  if (raw != nullptr) publish(kRawFeedChannel, *raw);
  if (feed != nullptr) publish(kFeedChannel, *feed);
}

void Pipeline::rootCause() {
  for (auto& state : cycles_) {
    if (!state.sendRC) continue;
    state.sendRC = false;
    // A finished cycle is rare: its lines keep their place after the
    // message's earlier ones.
    write_pending();
    ctx_.console << "\nNew Cycle Detected\n\n";
    auto payload = cycle_payload(state.root_cause_data);
    // The rows are not needed once they are text: give their memory back
    // before the text is handed to the bus.
    clear_rows(state);
    ctx_.console << "\nPublishing Abnormal Cycle\n\n";
    Logger::InfoLogger.Println("Publishing Abnormal Cycle");
    if (payload) {
      ctx_.outbox.publish(cycle_channel(state.rcGroupID), payload.value());
    } else {
      Logger::ErrorLogger.Println("Cycle of group", state.rcGroupID,
                                  "could not be encoded:", payload.error().text);
    }
  }
}

void Pipeline::redis_pubsub(const FeedFrame& feed) {
  if (any_rc_) rootCause();
  if (!START_AI && !tables_.location_order.empty()) {
    write_pending();
    ctx_.outbox.announce_start();
    ctx_.sleeper.sleep_for(kStartPause);
    START_AI = true;
  }
  FeedFrame raw;
  if (settings_.SendRaw) {
    raw = build_feed(settings_.Channels, tables_.location_order, tables_.internal_redis_info_ds_raw);
  }
  const std::string stamp = stamp_value(ctx_.clock.now());
  auto payload = feed_payload(feed.values);
  Support::Result<std::string> raw_payload = std::string();
  if (settings_.SendRaw) raw_payload = feed_payload(raw.values);

  for (auto& state : cycles_) {
    if (!state.doRC) continue;
    auto row = feed.rows.find(state.rcGroupID);
    append_row(state, row == feed.rows.end() ? CycleRow{} : row->second);
  }
  const std::string* raw_out = nullptr;
  if (settings_.SendRaw) {
    if (raw_payload) {
      later([&raw_payload] { Logger::InfoLogger.Println("Raw", raw_payload.value()); });
      raw_out = &raw_payload.value();
    } else {
      later([&raw_payload] {
        Logger::ErrorLogger.Println("Raw feed could not be encoded:", raw_payload.error().text);
      });
    }
  }
  const std::string* feed_out = nullptr;
  if (payload) {
    later([&payload] { Logger::InfoLogger.Println("transformed", payload.value()); });
    feed_out = &payload.value();
  } else {
    later([&payload] {
      Logger::ErrorLogger.Println("Feed could not be encoded:", payload.error().text);
    });
  }
  ctx_.outbox.send_feed(stamp, raw_out, feed_out);
  // The payloads the last lines show live until this function returns.
  write_pending();
  Logger::InfoLogger.Println("[Data sent to Cognira]");
}

}  // namespace Featrix
