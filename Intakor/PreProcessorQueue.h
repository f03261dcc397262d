#pragma once
// The queue between the importers and the pre-processing task: filtered
// batches wait here (at most maxSize of them; a full queue holds the
// importers back) until the next drain averages them.

#include <cstddef>
#include <stop_token>
#include <utility>
#include <vector>

#include "Averaging.h"
#include "Queue_Core/SafeQueue.h"
#include "Records.h"

namespace Intakor {

class PreProcessorQueue {
 public:
  explicit PreProcessorQueue(std::size_t maxSize) : items_(maxSize) {}

  // Waits while the queue is full, then appends. Returns false (batch not
  // queued) when `stop` was requested while waiting.
  bool Enqueue(DataStruct batch, std::stop_token stop = {});

  std::size_t GetSize() const { return items_.Size(); }

  // Takes exactly the batches queued when the drain starts (later ones wait
  // for the next drain) and averages them per key; logs "len q start",
  // "count" per key, "empty vals for " per key that came only with empty
  // lists, "Unable to encode payload: [Err] " naming each key whose mean is
  // not finite (each such key alone is left out), and "len q end". An empty
  // queue gives an empty batch. The flag is the drain's "ok"; it is always
  // true, as one bad key no longer spoils the other keys of the period.
  std::pair<SensorTable, bool> DequeueAll();

  // The same drain, its batches averaged as `most` consecutive periods at
  // most (split_periods); the lines above come per part. At least one part.
  std::vector<SensorTable> DequeueParts(std::size_t most);

 private:
  Queue::SafeQueue<DataStruct> items_;
};

}  // namespace Intakor
