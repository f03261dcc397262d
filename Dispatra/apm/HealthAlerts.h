#pragma once
// Health-score alerting. For every group record of a results message the
// decision is one of: a root-cause alert (a class not alerted yet), a
// health-score alert (the newest score in a worse severity band), a delta
// alert (a drop from the window's maximum), a back-to-normal alert, or no
// alert (an error that says why). A health-score or delta alert goes out
// only when its severity is above the one last raised under the same alert
// id.
//
// The "anomalous" flag is kept per group: one group's return to normal does
// not end another group's anomaly.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "AlertIds.h"
#include "Notes.h"
#include "Readers.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// The window of health scores x 100 per group: at most SplitCounter + 1
// values each, oldest first. Safe for concurrent use.
class HealthScoreQueue {
 public:
  explicit HealthScoreQueue(int split_counter) : split_counter_(split_counter) {}

  // Drops the oldest value when the group holds more than SplitCounter,
  // then appends `value`.
  void EnHealthScoreQueue(int group_id, double value);
  // The newest value and true; 0 and false when the group has none.
  std::pair<double, bool> PeekLast(int group_id) const;
  // The largest value and true; 0 and false when the group has none.
  std::pair<double, bool> GetMax(int group_id) const;
  std::size_t size(int group_id) const;

 private:
  int split_counter_;
  mutable std::mutex lock;  // guards items
  std::map<int, std::deque<double>> items;
};

// Severity of a score x 100: < 60 "critical", [60,70) "high", [70,78)
// "medium", [78,85) "low", >= 85 "info".
std::string hs_severity(double score);
// Severity of a drop: < 10 "info", [10,20) "low", [20,30) "medium",
// [30,40) "high", otherwise "critical".
std::string delta_severity(double drop);

struct AlertDecision {
  std::string severity;
  std::string id;          // the alert id, or "N/A"
  std::string text;
  std::string root_cause;  // the class name, or "N/A"
  double value = 0;
};

struct AlertDetermination {
  bool root_cause_due = false;
  std::string root_cause_severity;
  std::string delta_severity;
  std::string health_severity;
};

class HealthAlerting {
 public:
  // `window` and `ids` must outlive this object; `ids` is shared with the
  // fault detection. A score is judged whatever happened to the bands
  // around it: the analytics leave misplaced bands out of it.
  HealthAlerting(HealthScoreQueue& window, Type& ids) : window_(window), ids_(ids) {}

  std::string getHSSeverity(int group_id) const;
  std::string getdeltaHSSeverity(int group_id, Notes& notes) const;
  AlertDetermination determineAlert(const GroupData& group, Notes& notes);
  // The decision for a group whose score is already in the window; an error
  // when no alert is due.
  Support::Result<AlertDecision> generateQVXAlert(const GroupData& group, Notes& notes);

  bool anomalous(int group_id) const;

 private:
  HealthScoreQueue& window_;
  Type& ids_;
  std::map<int, std::string> rootcauseDict2;
  std::map<std::string, std::string> PreviousTypeByGroupId;
  std::map<std::string, std::string> PreviousHealthscoreSeverityByType;
  std::map<int, bool> WASDEVICEANOMALOUS;  // per group id
};

inline constexpr const char* kNoHsAlert =
    "[HS] - No alert generated. Alert related to this condition has been sent previously";
inline constexpr const char* kNoDeltaAlert =
    "[DHS] - No alert generated. Alert related to this condition has been sent previously";

}  // namespace Dispatra
