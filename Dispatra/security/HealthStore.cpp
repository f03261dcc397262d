/*
 * Turns the text of an analytics message into group and score pairs, and keeps the latest score
 * per group behind a shared mutex. Decoding touches no store, so a message that fails halfway
 * changes nothing; merging is a separate step the caller takes on success. Writers hold the lock
 * exclusively, while lookups and snapshots share it and return copies, so no reference into the
 * map leaves the class.
 */
#include "HealthStore.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "Logging_Core/TextForm.h"
#include "Readers.h"
#include "Support_Core/JsonRead.h"

namespace Dispatra {

namespace health_store {
namespace {

// Folds only the letters A to Z and compares other bytes as they are, so the locale has no
// influence.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member named `name` exactly, else the last one equal to it ignoring
// case; null when none.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (auto it = object.find(name); it != object.end()) return &*it;
  const nlohmann::json* found = nullptr;
  // The JSON object iterates in sorted key order, not in text order. With both "GROUPID" and
  // "groupid" present, the second wins, since lower case sorts after upper case.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equal_ignoring_case(it.key(), name)) found = &it.value();
  }
  return found;
}

}  // namespace
}  // namespace health_store

Support::Result<HealthEntries> decode_health_entries(std::string_view text, std::vector<std::string>* refused) {
  if (text.size() > kMaxMessageBytes) {
    return Support::Error::failure("message of " + std::to_string(text.size()) + " bytes is longer than " +
                                   std::to_string(kMaxMessageBytes));
  }
  auto doc = Support::read_json(text);
  if (!doc) return doc.error();
  const nlohmann::json& list = doc.value();
  HealthEntries out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Support::Error::failure("not a list of group results");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& entry = list[i];
    const std::string where = "entry " + std::to_string(i) + ": ";
    // A null entry counts as one with neither key: group 0 with score 0, the same pair that {}
    // gives.
    if (entry.is_null()) {
      out.emplace_back(0, 0.0);
      continue;
    }
    if (!entry.is_object()) return Support::Error::failure(where + "not an object");
    std::int64_t group = 0;
    double score = 0;
    if (const nlohmann::json* g = health_store::member(entry, "GroupId"); g != nullptr && !g->is_null()) {
      if (g->is_number_unsigned()) {
        // The reader keeps only what exceeds the signed range as unsigned.
        if (g->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
          return Support::Error::failure(where + "GroupId is beyond the integer range");
        }
        group = static_cast<std::int64_t>(g->get<std::uint64_t>());
      } else if (g->is_number_integer()) {
        group = g->get<std::int64_t>();
      } else {
        return Support::Error::failure(where + "GroupId is not an integer");
      }
    }
    if (const nlohmann::json* h = health_store::member(entry, "HealthScore"); h != nullptr && !h->is_null()) {
      if (!h->is_number()) return Support::Error::failure(where + "HealthScore is not a number");
      score = h->get<double>();
      // A number beyond the double range reads as infinite; one whose score
      // (100 times it) is not finite could not be sent.
      if (!std::isfinite(score) || !std::isfinite(100.0 * score)) {
        return Support::Error::failure(where + "HealthScore is beyond the range of a score");
      }
      // Both bounds are accepted. Unlike the type errors above, a score outside them drops only
      // this entry: 1.5 for group 3 yields a line and the next entry is still read. GroupId is
      // decoded first so that the line can name the group.
      if (score < 0 || score > 1) {
        if (refused != nullptr) {
          refused->push_back("Refused the health score " + Logger::float_text(score) + " of group " +
                             std::to_string(group) + ": a score is from 0 to 1");
        }
        continue;
      }
    }
    out.emplace_back(group, score);
  }
  return out;
}

std::set<std::int64_t> groups_read(const std::vector<std::int64_t>& health_groups, std::size_t remote_devices) {
  std::set<std::int64_t> groups{1, 2};
  groups.insert(health_groups.begin(), health_groups.end());
  // With two remote devices, index 0 adds 3 and 4 and index 1 adds 5 and 6, so the result holds 1
  // to 6 plus the configured groups. Duplicates collapse in the set.
  for (std::size_t i = 0; i < remote_devices; ++i) {
    const auto [security, monitoring] = remote_device_groups(i);
    groups.insert(security);
    groups.insert(monitoring);
  }
  return groups;
}

void HealthStore::keep_only(std::set<std::int64_t> groups) {
  std::unique_lock lock(mutex_);
  // Pruning and replacing the filter share one lock, so no merge can slip in between and store a
  // group under the old filter.
  std::erase_if(health, [&](const auto& entry) { return groups.count(entry.first) == 0; });
  kept_ = std::move(groups);
}

void HealthStore::merge(const HealthEntries& entries) {
  // Held for the whole batch, so a snapshot shows all of a message's accepted scores or none of
  // them.
  std::unique_lock lock(mutex_);
  for (const auto& [group, score] : entries) {
    // Every group an outside message names would otherwise stay for good.
    const bool kept = kept_ ? kept_->count(group) > 0 : health.size() < kMaxHealthGroups || health.count(group) > 0;
    if (kept) health[group] = score;
  }
}

std::optional<double> HealthStore::lookup(std::int64_t group) const {
  std::shared_lock lock(mutex_);
  auto it = health.find(group);
  // No entry is kept distinct from a stored 0, because callers such as health_percent treat a
  // missing score as full health.
  if (it == health.end()) return std::nullopt;
  return it->second;
}

std::map<std::int64_t, double> HealthStore::snapshot() const {
  std::shared_lock lock(mutex_);
  return health;
}

double health_percent(const HealthStore& store, std::int64_t group) {
  // A stored 0.875 gives 87.5 and so 87; a group without a score gives 100.
  return std::trunc(100.0 * store.lookup(group).value_or(1.0));
}

}  // namespace Dispatra
