/*
 * Hands batches from producers to one consumer and turns what is queued at the start of a drain
 * into averaged tables. DequeueAll is the one-part case of DequeueParts, so both share the
 * counting, averaging and logging. A drain counts first, takes that many batches, groups them into
 * periods, then averages each period by itself.
 */
#include "PreProcessorQueue.h"

#include <vector>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"

namespace Intakor {

bool PreProcessorQueue::Enqueue(DataStruct batch, std::stop_token stop) {
  // A token with no stop source behind it can never be triggered, so the plain blocking call is
  // enough and the batch is sure to be queued.
  if (!stop.stop_possible()) {
    items_.Enqueue(std::move(batch));
    return true;
  }
  return items_.Enqueue(std::move(batch), stop);
}

std::pair<SensorTable, bool> PreProcessorQueue::DequeueAll() {
  // front() is valid because asking for one part pushes exactly one period, even when no batch was
  // queued.
  return {std::move(DequeueParts(1).front()), true};
}

std::vector<SensorTable> PreProcessorQueue::DequeueParts(std::size_t most) {
  std::size_t n = items_.Size();
  Logger::Info("len q start", n);
  std::vector<DataStruct> batches;
  batches.reserve(n);
  // This task is the only consumer, so the n counted items are all there.
  for (std::size_t i = 0; i < n; ++i) {
    auto b = items_.TryDequeue();
    if (!b) break;
    batches.push_back(std::move(*b));
  }
  // An on-time drain is one period: its batches are averaged together.
  std::vector<std::vector<DataStruct>> periods;
  // Each part from split_periods becomes a period holding a single batch, while the other branch
  // puts all batches into one period to be averaged together.
  if (most > 1) {
    for (auto& part : split_periods(batches, most)) {
      periods.emplace_back();
      periods.back().push_back(std::move(part));
    }
  } else {
    periods.push_back(std::move(batches));
  }
  std::vector<SensorTable> out;
  out.reserve(periods.size());
  for (const auto& period : periods) {
    AverageResult r = average_batches(period);
    for (const auto& key : r.empty_keys) {
      Logger::ErrorLogger.Println("empty vals for ", Logger::outside_text(key), "[]");
    }
    for (const auto& key : r.non_finite_keys) {
      Logger::ErrorLogger.Println("Unable to encode payload: [Err] ",
                                  "the mean of key \"" + Logger::outside_text(key) +
                                      "\" is not finite; that key is dropped");
    }
    for (const auto& [key, count] : r.counts) Logger::Info("count", count);
    out.push_back(std::move(r.batch));
  }
  Logger::Info("len q end", items_.Size());
  return out;
}

}  // namespace Intakor
