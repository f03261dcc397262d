#include "Freshness.h"

namespace Cognira {

std::chrono::milliseconds stale_limit(const Settings& settings) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(settings.StalePeriods) *
                                   static_cast<std::int64_t>(settings.AiFeedRate));
}

FeedFreshness::Change FeedFreshness::observe(std::size_t index, std::uint64_t renewals,
                                             std::chrono::steady_clock::time_point now, bool refused) {
  if (index >= slots_.size()) slots_.resize(index + 1);
  Slot& slot = slots_[index];
  if (refused) {
    // The renewals are still followed: when the refusal ends, the age of
    // the last reading taken decides whether the channel is back or stale.
    if (renewals != slot.seen) {
      slot.seen = renewals;
      slot.renewed_at = now;
    }
    slot.stale = false;
    if (slot.refused) return Change::None;
    slot.refused = true;
    return Change::Refused;
  }
  if (slot.refused) {
    slot.refused = false;
    if (renewals != slot.seen) {
      slot.seen = renewals;
      slot.renewed_at = now;
    }
    if (renewals == 0) {
      slot.stale = true;  // never read: stale from the start, as before its refusals
      return Change::None;
    }
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.renewed_at) > limit_) {
      slot.stale = true;
      return Change::WentStale;
    }
    return Change::CameBack;
  }
  if (renewals != slot.seen) {
    const bool first = slot.seen == 0;
    slot.seen = renewals;
    slot.renewed_at = now;
    if (slot.stale) {
      slot.stale = false;
      return first ? Change::None : Change::CameBack;
    }
    return Change::None;
  }
  if (renewals == 0) {
    slot.stale = true;
    return Change::None;
  }
  if (slot.stale) return Change::None;
  // The age in whole milliseconds: the limit in nanoseconds could overflow.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.renewed_at) > limit_) {
    slot.stale = true;
    return Change::WentStale;
  }
  return Change::None;
}

}  // namespace Cognira
