#pragma once
// The pre-processing task: once per feed period, drain the batch queue,
// average each key, complete the cycle tags in cycle-tag mode, and hand one
// SensorValues message to the publisher.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "Averaging.h"
#include "CycleTags.h"
#include "PreProcessorQueue.h"
#include "Queue_Core/SafeQueue.h"
#include "Support_Core/Clock.h"

namespace Intakor {

struct PreprocessOptions {
  bool must_have_cycle_time = false;      // cycle-tag mode
  std::vector<std::string> cycleTagNames;  // of enabled root-cause groups
  std::vector<std::string> sensorIdList;   // every key a message must carry (cycle-tag mode)
  std::chrono::milliseconds feedRate{0};   // pause after each message
};

// Runs until `stop`. Each pass: drain the queue (a late drain as one part a
// period it stands for, CatchUp.h; otherwise one); in cycle-tag mode
// complete each part and drop an incomplete one; order each key's values
// by T and queue each part's message on `pipeline` (waiting while it is
// full); then pause feedRate, or 100 ms when every part was dropped.
void preprocess(const PreprocessOptions& options, PreProcessorQueue& batches,
                Queue::SafeQueue<SensorValuesMessage>& pipeline, Support::Clock& clock,
                Support::Sleeper& sleeper, std::stop_token stop = {});

// The batch as the log shows it: map[12:[{101 1.5}] tag:[{5 2}]].
std::string describe(const SensorTable& batch);

}  // namespace Intakor
