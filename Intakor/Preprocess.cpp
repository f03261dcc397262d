/*
 * Runs the loop that turns queued batches into outgoing messages. Each pass asks the catch-up
 * state how many parts a drain may give, drains, completes the parts if cycle tags are required,
 * sorts them and queues them on the pipeline. The tag memory and the catch-up state live outside
 * the loop, so they carry over from one pass to the next.
 */
#include "Preprocess.h"

#include "CatchUp.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Intakor {

using namespace std::chrono_literals;

std::string describe(const SensorTable& batch) {
  std::string out = "map[";
  bool first_key = true;
  for (const auto& [key, records] : batch) {
    // The separator goes before each entry but the first, so no blank trails; a key without
    // records shows as key:[].
    if (!first_key) out += ' ';
    first_key = false;
    out += Logger::outside_text(key);
    out += ":[";
    bool first = true;
    for (const auto& r : records) {
      if (!first) out += ' ';
      first = false;
      out += '{';
      out += std::to_string(r.T);
      out += ' ';
      out += Logger::float_text(r.V);
      out += '}';
    }
    out += ']';
  }
  out += ']';
  return out;
}

void preprocess(const PreprocessOptions& options, PreProcessorQueue& batches,
                Queue::SafeQueue<SensorValuesMessage>& pipeline, Support::Clock& clock,
                Support::Sleeper& sleeper, std::stop_token stop) {
  Logger::Info("Data processor started");
  CycleTagMemory memory = getCycleTimeKeys(options.cycleTagNames);
  CatchUp catch_up(options.feedRate);
  while (!stop.stop_requested()) {
    std::size_t late = 0;
    const std::size_t most = catch_up.most_parts(clock.steady_now(), &late);
    if (late > 0) {
      Logger::Info("The drain comes ", late,
                   " feed periods late: the readings queued meanwhile go out as one message a period");
    }
    std::vector<SensorTable> parts = batches.DequeueParts(most);
    // The count reported is that of the parts drained, which includes parts dropped further down
    // for missing tags.
    catch_up.went_out(parts.size());
    bool sent = false;
    for (auto& batch : parts) {
      if (options.must_have_cycle_time) {
        // The cast cuts to whole seconds: 1999 ms since the epoch becomes 1.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
        bool completed = false;
        bool skip = add_cycle_time(memory, batch, options.sensorIdList, now.count(), &completed);
        if (completed) Logger::Info("CycleTags: ", describe(memory));
        if (skip) continue;
        Logger::Info("Sending: ", describe(batch));
      }
      // A false return means stop was requested while waiting for room; this part and those after
      // it are then not sent.
      if (!pipeline.Enqueue(sort_by_unix_timestamp(std::move(batch)), stop)) return;
      sent = true;
    }
    if (!sent) {
      // Only in cycle-tag mode: the drain was incomplete and is dropped.
      sleeper.sleep_for(100ms, stop);
      continue;
    }
    // With a feedRate of zero the next drain follows at once.
    if (options.feedRate.count() > 0) sleeper.sleep_for(options.feedRate, stop);
  }
}

}  // namespace Intakor
