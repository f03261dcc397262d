/*
 * Fills gaps in an averaged batch from the last value seen of each cycle tag, then tells the
 * caller whether the batch is still incomplete. The memory built by getCycleTimeKeys must be
 * passed to each add_cycle_time call, since the remembered values live only there.
 */
#include "CycleTags.h"

#include "Logging_Core/OutsideText.h"
#include "Logging_Core/TextForm.h"

namespace Intakor {

CycleTagMemory getCycleTimeKeys(const std::vector<std::string>& cycleTagNames) {
  CycleTagMemory memory;
  // A root-cause group without a tag name is cut by row count downstream;
  // there is no tag to wait for or to fill in.
  for (const auto& name : cycleTagNames) {
    if (!name.empty()) memory.emplace(name, CycleTags{});
  }
  return memory;
}

bool add_cycle_time(CycleTagMemory& memory, SensorTable& batch,
                    const std::vector<std::string>& allKeys, std::int64_t nowUnixSeconds,
                    bool* completed) {
  if (completed) *completed = false;
  bool never_seen_and_absent = false;
  for (auto& [tag, state] : memory) {
    auto it = batch.find(tag);
    if (it != batch.end() && !it->second.empty()) {
      // A key present with an empty list reaches neither branch: it updates nothing and does not
      // count as absent.
      state.hasValue = true;
      state.Value = it->second.front().V;
    } else if (it == batch.end() && !state.hasValue) {
      never_seen_and_absent = true;
    }
  }
  if (never_seen_and_absent) return true;
  if (completed) *completed = true;
  for (const auto& [tag, state] : memory) {
    // With 7.5 remembered and nowUnixSeconds 1000, an absent tag gets the single record {1000,
    // 7.5}.
    if (!batch.contains(tag)) batch[tag] = RecordsList{{nowUnixSeconds, state.Value}};
  }
  for (const auto& key : allKeys) {
    if (!key.empty() && !batch.contains(key)) return true;
  }
  return false;
}

std::string describe(const CycleTagMemory& memory) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [tag, state] : memory) {
    if (!first) out += ' ';
    first = false;
    out += Logger::outside_text(tag);
    out += ":{";
    out += state.hasValue ? "true " : "false ";
    out += Logger::float_text(state.Value);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace Intakor
