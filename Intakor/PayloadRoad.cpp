/*
 * Takes one raw payload from size check to delivery: it is parsed, turned into a table by the
 * selected formatter, cut down to the whitelisted sensors, then either published as JSON text or
 * queued. A payload that is too large or has no usable table is logged and dropped. discarded_ is
 * told of both outcomes, discarded and taken, and may return a line to log each time.
 */
#include "PayloadRoad.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonWriter.h"

namespace Intakor {

void trim_payload(SensorTable& table, const Whitelist& whitelist) {
  // Keys are compared as text, so the whitelist must spell an id exactly as the table does.
  std::erase_if(table, [&](const auto& member) { return !whitelist.contains(member.first); });
}

FilterOutcome format_and_filter(const Payload& payload, const ChannelIndex& channels,
                                const Whitelist& whitelist) {
  FilterOutcome out;
  // The formatter is recorded even if Process fails, because the caller logs its label before it
  // looks at the table.
  out.formatter = &SelectFormatter(payload, channels);
  out.table = out.formatter->Process(payload, channels);
  if (out.table.ok()) trim_payload(out.table.value(), whitelist);
  return out;
}

Support::Result<std::string> lowerCaseStruct(const SensorTable& table) {
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& [key, records] : table) {
    w.key(key);
    // A sensor without readings is written as null, not as an empty array. One reading for 7 and
    // none for 8 give {"7":[{"t":1,"v":2.5}],"8":null}.
    if (records.empty()) {
      w.null();
      continue;
    }
    w.begin_array();
    for (const auto& r : records) w.begin_object().key("t").integer(r.T).key("v").number(r.V).end_object();
    w.end_array();
  }
  w.end_object();
  return w.finish();
}

PayloadRoad::PayloadRoad(ChannelIndex channels, const std::vector<std::string>& sensorIdList,
                         bool rawMode, PreProcessorQueue& queue, RawPublisher rawPublisher,
                         const Support::Clock& clock)
    : channels_(std::move(channels)),
      whitelist_(sensorIdList.begin(), sensorIdList.end()),
      rawMode_(rawMode),
      queue_(queue),
      rawPublisher_(std::move(rawPublisher)),
      clock_(clock) {}

void PayloadRoad::data_validationa_n_insertation(std::string_view bytes, std::stop_token stop) {
  // Checked before the bytes are escaped, logged or parsed, so an oversized payload costs none of
  // that work. A payload of exactly kMaxPayloadBytes passes.
  if (bytes.size() > kMaxPayloadBytes) {
    Logger::ErrorLogger.Println("Input data in Invalid Format. Error: ", "payload of", bytes.size(),
                                "bytes, more than the", kMaxPayloadBytes,
                                "accepted | Discarding payload");
    if (auto line = discarded_.discarded("a payload of " + std::to_string(bytes.size()) + " bytes, more than the " +
                                             std::to_string(kMaxPayloadBytes) + " accepted",
                                         clock_.steady_now())) {
      Logger::WarningLogger.Println(*line);
    }
    return;
  }
  // The payload is written into several lines; escape it once.
  const std::string shown = Logger::outside_text(bytes);
  Logger::Info("Received data - ", shown);
  const Payload payload = Payload::parse(bytes);
  // Refused readings do not end the processing; the rest of the payload goes on. With three
  // refused, the line shows the first and "(and 2 more in this payload)".
  if (payload.refused() > 0) {
    if (auto d = refusedReadings_.admit(clock_.steady_now()); d.write) {
      Logger::WarningLogger.Println(
          "Reading refused:", Logger::outside_text(payload.first_refused()) +
                                  (payload.refused() > 1
                                       ? " (and " + std::to_string(payload.refused() - 1) +
                                             " more in this payload)"
                                       : std::string()) +
                                  "; only such readings are dropped" + d.suffix());
    }
  }
  FilterOutcome outcome = format_and_filter(payload, channels_, whitelist_);
  Logger::Info(outcome.formatter->label(), shown);
  auto& table = outcome.table;
  if (!table.ok()) {
    Logger::ErrorLogger.Println("Input data in Invalid Format. Error: ",
                                Logger::outside_text(table.error().text), " | Discarding payload: ",
                                shown);
    if (auto line = discarded_.discarded(table.error().text, clock_.steady_now())) Logger::WarningLogger.Println(*line);
    return;
  }
  // Reached once the table is valid, even if the whitelist left nothing in it; such an empty table
  // is still delivered below.
  if (auto line = discarded_.taken(clock_.steady_now())) Logger::WarningLogger.Println(*line);
  // The Kepware formatter takes sensor names from the records' Id and the others work from the
  // member keys, so the unknown-sensor check is told which applies.
  const bool named_records = dynamic_cast<const KepwareFormatter*>(outcome.formatter) != nullptr;
  for (const auto& line :
       unknownSensors_.lines_for(unknown_sensors(payload, channels_, whitelist_, named_records))) {
    Logger::WarningLogger.Println(line);
  }
  if (rawMode_) {
    auto text = lowerCaseStruct(table.value());
    if (!text.ok()) {
      Logger::ErrorLogger.Println("Unable to encode payload: [Err] ",
                                  Logger::outside_text(text.error().text));
      return;
    }
    // Calling an empty std::function would throw, so without a publisher the text is dropped. Raw
    // mode returns here and never reaches the queue.
    if (rawPublisher_) rawPublisher_("Raw_Output", text.value());
    return;
  }
  // The table is moved out, so outcome must not be read after this.
  queue_.Enqueue(DataStruct{std::move(table.value())}, stop);
}

}  // namespace Intakor
