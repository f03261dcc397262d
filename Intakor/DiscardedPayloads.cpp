/*
 * Turns a stream of per-payload outcomes into a few log lines by comparing the current state with
 * what was last said. Both entry points take the mutex and then ask room for a slot in the sliding
 * window they share.
 */
#include "DiscardedPayloads.h"

#include "Logging_Core/OutsideText.h"
#include "Support_Core/FeedGapLines.h"

namespace Intakor {

bool DiscardReport::room(std::chrono::steady_clock::time_point now) {
  while (!written_.empty() && now - written_.front() >= kDiscardWindow) written_.pop_front();
  if (written_.size() >= kDiscardLinesPerWindow) return false;
  written_.push_back(now);
  return true;
}

std::optional<std::string> DiscardReport::discarded(const std::string& reason,
                                                    std::chrono::steady_clock::time_point now) {
  std::string shown = Logger::outside_text(std::string_view(reason).substr(0, kMaxShownReasonBytes));
  if (reason.size() > kMaxShownReasonBytes) shown += "...";
  std::lock_guard lock(mutex_);
  discarding_ = true;
  reason_ = std::move(shown);
  // The shortened texts are compared, so long reasons differing only past the cut count as one.
  if (said_discarding_ && said_reason_ == reason_) return std::nullopt;
  // With no slot free the said_ fields stay unchanged, so the next payload tries again.
  if (!room(now)) return std::nullopt;
  said_discarding_ = true;
  said_reason_ = reason_;
  return std::string(Support::kDiscardedPayloadLine) + reason_;
}

std::optional<std::string> DiscardReport::taken(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  discarding_ = false;
  if (!said_discarding_) return std::nullopt;
  if (!room(now)) return std::nullopt;
  said_discarding_ = false;
  said_reason_.clear();
  return "Payload taken again: " + std::string(Support::kPayloadsTakenAgain);
}

}  // namespace Intakor
