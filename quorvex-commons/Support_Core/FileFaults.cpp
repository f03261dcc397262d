/*
 * Keeps the distinct causes of failed writes under one mutex until a write succeeds.
 */
#include "Support_Core/FileFaults.h"

namespace Support {

bool FileFaults::failed(const std::string& cause) {
  std::lock_guard lock(mutex_);
  if (causes_.count(cause) != 0 || causes_.size() >= kMaxFileFaultCauses) return false;
  causes_.insert(cause);
  return true;
}

bool FileFaults::succeeded() {
  std::lock_guard lock(mutex_);
  // Read before clearing, so only the first success after a failure returns true.
  const bool was = !causes_.empty();
  causes_.clear();
  return was;
}

bool FileFaults::failing() const {
  std::lock_guard lock(mutex_);
  return !causes_.empty();
}

}  // namespace Support
