#pragma once
// Cycle-tag mode: every message must carry every enabled root-cause group's
// cycle tag and every configured sensor. A tag missing from a period is
// filled in with the last value it had; a period that still lacks something
// is dropped.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Records.h"

namespace Intakor {

struct CycleTags {
  bool hasValue = false;
  double Value = 0;
};

// Cycle-tag name -> what is remembered of it.
using CycleTagMemory = std::map<std::string, CycleTags>;

// One entry per name, each without a value yet.
CycleTagMemory getCycleTimeKeys(const std::vector<std::string>& cycleTagNames);

// Completes an averaged `batch` in place and says whether to skip it.
//  1. Every tag present in the batch remembers its first record's V.
//  2. A tag that has never had a value and is absent -> skip (the batch is
//     left as it was). Present tags were remembered first, so what is kept
//     does not depend on the order the tags are looked at.
//  3. Every absent tag gets one record {T = nowUnixSeconds, V = its value}.
//  4. Skip when any of `allKeys` is still not a key of the batch.
// `completed` is set when step 3 ran (for the "CycleTags: " log line).
bool add_cycle_time(CycleTagMemory& memory, SensorTable& batch,
                    const std::vector<std::string>& allKeys, std::int64_t nowUnixSeconds,
                    bool* completed = nullptr);

// The memory as the log shows it: map[name:{true 1.5} other:{false 0}].
std::string describe(const CycleTagMemory& memory);

}  // namespace Intakor
