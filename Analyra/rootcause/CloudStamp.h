#pragma once
// The cloud time stamp mostRecentCloudUpdate: one value for the whole
// process, shared by every group's worker and analysis step. A group's
// synchronisation or its fetch of cloud types postpones the next timed
// synchronisation of every group.

#include <chrono>
#include <mutex>

#include "Support_Core/Clock.h"

namespace Analyra::rootcause {

// The interval of the timed synchronisation.
inline constexpr std::chrono::seconds kCloudSyncInterval{600};

class CloudStamp {
 public:
  explicit CloudStamp(const Support::Clock& clock) : clock_(clock), stamp_(clock.now()) {}

  // mostRecentCloudUpdate := now.
  void touch() {
    const auto now = clock_.now();
    std::lock_guard lock(mu_);
    stamp_ = now;
  }
  // At least kCloudSyncInterval has passed since the stamp (wall clock, as
  // the stamp; a clock set back makes it not due until time passes the
  // stamp again by the interval).
  bool due() const {
    const auto now = clock_.now();
    std::lock_guard lock(mu_);
    return now - stamp_ >= kCloudSyncInterval;
  }

 private:
  const Support::Clock& clock_;
  mutable std::mutex mu_;
  Support::Clock::time_point stamp_;
};

}  // namespace Analyra::rootcause
