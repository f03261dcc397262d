#pragma once
// The health store of the security use case: the latest health score of
// every health group, as the health analytics last published it on
// Analytics, and the flag that the first message has arrived. One task
// writes it; every security task reads it at any time.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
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
Support::Result<HealthEntries> decode_health_entries(std::string_view text);

class HealthStore {
 public:
  // Stores each entry's score under its group, in order (a later entry of a
  // group wins); groups not named keep their value. Entries are never
  // removed.
  void merge(const HealthEntries& entries);
  // The latest score of `group`, or none when no message named it.
  std::optional<double> lookup(std::int64_t group) const;
  // A copy of the whole map (tests and diagnostics).
  std::map<std::int64_t, double> snapshot() const;

  // analytics_update: set when the first message arrives (decoded or not),
  // never cleared.
  std::atomic<bool> analytics_update{false};

 private:
  mutable std::shared_mutex mutex_;  // guards health
  std::map<std::int64_t, double> health;
};

// 100 × the score of `group` (1 when it has none), truncated toward zero.
double health_percent(const HealthStore& store, std::int64_t group);

}  // namespace Dispatra
