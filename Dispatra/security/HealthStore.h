#pragma once
// The health store of the security use case: the latest health score of
// every health group, as the health analytics last published it on
// Analytics, and the flag that the first message has arrived. One task
// writes it; every security task reads it at any time.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"

namespace Dispatra {

// The channel of the health analytics (ANALYRA_REDIS_KEY of the APM road).
inline constexpr const char* kAnalyticsChannel = "Analytics";

// (GroupId, HealthScore) of each entry of one Analytics message, in list
// order.
using HealthEntries = std::vector<std::pair<std::int64_t, double>>;

// An Analytics message: a JSON list of group results, of which only GroupId
// (an integer) and HealthScore (a number) are read; a key goes to the field
// of exactly its name, else to the one it equals ignoring ASCII case; a key
// an entry lacks reads as 0. null is an empty list. The error: text that is
// not JSON, or is too long (kMaxMessageBytes), a value that is not a list of
// objects, or a GroupId or HealthScore of another type (a fraction in
// GroupId, a GroupId beyond 64 bits and a HealthScore whose
// hundredfold is beyond the double range included).
// An entry whose HealthScore is outside [0, 1] is left out, alone, with a
// line saying so in `refused` (when given).
Support::Result<HealthEntries> decode_health_entries(std::string_view text,
                                                     std::vector<std::string>* refused = nullptr);

// The two health groups of the remote device at index `index` of
// SNMP_Enabled_Devices: its security and its monitoring group.
inline std::pair<std::int64_t, std::int64_t> remote_device_groups(std::size_t index) {
  const auto at = static_cast<std::int64_t>(index);
  return {2 * at + 3, 2 * at + 4};
}

// The groups whose scores some task reads: 1 and 2 (the device's), the
// configured health groups and the two of each of `remote_devices` remote
// devices.
std::set<std::int64_t> groups_read(const std::vector<std::int64_t>& health_groups, std::size_t remote_devices);

// Without a set of kept groups, at most this many groups are kept.
inline constexpr std::size_t kMaxHealthGroups = 1024;

class HealthStore {
 public:
  // From now on only `groups` are kept (start-up: groups_read()); a stored
  // score of another group is dropped.
  void keep_only(std::set<std::int64_t> groups);

  // Stores each entry's score under its group, in order (a later entry of a
  // group wins); groups not named keep their value. An entry of a group
  // that is not kept is ignored (without keep_only: a new group once
  // kMaxHealthGroups are stored).
  void merge(const HealthEntries& entries);
  // The latest score of `group`, or none when no message named it.
  std::optional<double> lookup(std::int64_t group) const;
  // A copy of the whole map (tests and diagnostics).
  std::map<std::int64_t, double> snapshot() const;

  // analytics_update: set when the first message arrives (decoded or not),
  // never cleared. Set it through mark_update(), which also wakes a wait
  // for it.
  std::atomic<bool> analytics_update{false};
  void mark_update() {
    analytics_update.store(true);
    updated_.request_stop();
  }
  // Stopped once mark_update() was called: a wait for the first update
  // sleeps on it instead of polling the flag.
  std::stop_token updated() const { return updated_.get_token(); }

 private:
  std::stop_source updated_;
  mutable std::shared_mutex mutex_;  // guards health and kept_
  std::map<std::int64_t, double> health;
  std::optional<std::set<std::int64_t>> kept_;
};

// 100 × the score of `group` (1 when it has none), truncated toward zero.
double health_percent(const HealthStore& store, std::int64_t group);

}  // namespace Dispatra
