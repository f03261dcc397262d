#pragma once
// One feed period's arithmetic: merge the queued batches, average each
// sensor key, order the values, and write the SensorValues message.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Records.h"
#include "Support_Core/Result.h"

namespace Intakor {

// The batches of one drain averaged: every key maps to exactly one record
// {mean T, mean V}.
struct AverageResult {
  SensorTable batch;
  // Records merged per averaged key (for the "count" log lines).
  std::vector<std::pair<std::string, std::size_t>> counts;
  // Keys that arrived only with empty lists. They are left out of the
  // averaged batch; the other keys of the period are still averaged.
  std::vector<std::string> empty_keys;
  // Keys whose mean V is not finite (finite readings whose sum overflows),
  // which no message can carry. Left out the same way.
  std::vector<std::string> non_finite_keys;
};

// Merges `batches` in queue order (each key's lists appended batch by batch)
// and averages every key: mean T is the 64-bit integer sum divided by the
// count, truncated toward zero (the sum wraps instead of overflowing); mean V
// is the sum of the values, added in merge order, divided by the count.
AverageResult average_batches(const std::vector<DataStruct>& batches);

// The batches of one drain as `most` consecutive periods at most (see
// CatchUp.h): each key's records, merged in queue order, are cut into as
// many runs of nearly equal length in that order (the earlier runs take the
// extra records), one part a run. The parts are as many as `most`, but no
// more than the fewest records any key holds, so every part keeps every key
// of the drain; at least one. Keys that came only with empty lists stay in
// the first part, to be reported there.
std::vector<DataStruct> split_periods(const std::vector<DataStruct>& batches, std::size_t most);

// A SensorValues message: sensor key -> its values ordered by T.
using SensorValuesMessage = std::map<std::string, std::vector<double>>;

// Each key's records sorted by T (stable: equal T keep their order), keeping
// only the values.
SensorValuesMessage sort_by_unix_timestamp(SensorTable batch);

// {"<key>":[v,...],...}: keys in byte order, shortest round-trip numbers,
// "{}" when empty. Refuses values JSON cannot hold (NaN, infinities).
Support::Result<std::string> encode_sensor_values(const SensorValuesMessage& message);

}  // namespace Intakor
