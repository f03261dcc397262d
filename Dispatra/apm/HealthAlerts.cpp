/*
 * Turns the scores queued per group, together with the group's root cause, into at most one alert
 * per call. The newest score must be queued before generateQVXAlert runs, because both severities
 * are read back from the window. determineAlert looks at the root cause first; only without a
 * usable class do the scores count, and then the higher of their two severities picks the branch.
 * Severities already raised are remembered under the alert id, so a new id starts with no memory
 * of them.
 */
#include "HealthAlerts.h"

#include <algorithm>
#include <cstdio>

#include "Logging_Core/TextForm.h"
#include "Records.h"

namespace Dispatra {

void HealthScoreQueue::EnHealthScoreQueue(int group_id, double value) {
  std::lock_guard guard(lock);
  // operator[] creates the list on a group's first score; the readers use find, so asking about an
  // unseen group adds nothing.
  auto& list = items[group_id];
  if (static_cast<long long>(list.size()) > split_counter_) list.pop_front();
  list.push_back(value);
}

std::pair<double, bool> HealthScoreQueue::PeekLast(int group_id) const {
  std::lock_guard guard(lock);
  auto it = items.find(group_id);
  if (it == items.end() || it->second.empty()) return {0, false};
  return {it->second.back(), true};
}

std::pair<double, bool> HealthScoreQueue::GetMax(int group_id) const {
  std::lock_guard guard(lock);
  auto it = items.find(group_id);
  if (it == items.end() || it->second.empty()) return {0, false};
  return {*std::max_element(it->second.begin(), it->second.end()), true};
}

std::size_t HealthScoreQueue::size(int group_id) const {
  std::lock_guard guard(lock);
  auto it = items.find(group_id);
  return it == items.end() ? 0 : it->second.size();
}

std::string hs_severity(double h) {
  if (h < 60) return "critical";
  if (h < 70) return "high";
  if (h < 78) return "medium";
  if (h < 85) return "low";
  return "info";
}

std::string delta_severity(double d) {
  if (d < 10) return "info";
  if (d < 20) return "low";
  if (d < 30) return "medium";
  if (d < 40) return "high";
  return "critical";
}

// Drops the found flag: a group without scores reads as 0, which is "critical", so the score has
// to be queued first.
std::string HealthAlerting::getHSSeverity(int group_id) const {
  return hs_severity(window_.PeekLast(group_id).first);
}

std::string HealthAlerting::getdeltaHSSeverity(int group_id, Notes& notes) const {
  const double max = window_.GetMax(group_id).first;
  const double last = window_.PeekLast(group_id).first;
  // Scores 92, 88, 65 give 92 - 65 = 27, "medium", while 65 by itself is "high" in hs_severity.
  const double d = max - last;
  const std::string word = delta_severity(d);
  if (word == "critical") notes.info(Logger::join_operands("deltahsseverity: ", d, max, last));
  return word;
}

AlertDetermination HealthAlerting::determineAlert(const GroupData& group, Notes& notes) {
  AlertDetermination out;
  const auto& rc = group.RootCause;
  if (rc.IsIgnored != 1 && !rc.Classification.empty()) {
    auto it = rootcauseDict2.find(group.GroupId);
    // Only the last class is kept, so A, B, A is due three times under one id. This return leaves
    // both severities empty, which passes over the health-score and back-to-normal branches of the
    // caller.
    if (it != rootcauseDict2.end() && it->second == rc.Classification) return out;
    rootcauseDict2[group.GroupId] = rc.Classification;
    out.root_cause_due = true;
    out.root_cause_severity = "critical";
    return out;
  }
  out.delta_severity = getdeltaHSSeverity(group.GroupId, notes);
  out.health_severity = getHSSeverity(group.GroupId);
  return out;
}

bool HealthAlerting::anomalous(int group_id) const {
  auto it = WASDEVICEANOMALOUS.find(group_id);
  return it != WASDEVICEANOMALOUS.end() && it->second;
}

Support::Result<AlertDecision> HealthAlerting::generateQVXAlert(const GroupData& group,
                                                               Notes& notes) {
  const AlertDetermination det = determineAlert(group, notes);
  const int fD = severity_rank(det.delta_severity);
  const int fH = severity_rank(det.health_severity);
  const std::string rc_name =
      group.RootCause.Classification.empty() ? "Unknown" : group.RootCause.Classification;
  const double value = group.RootCause.Confidence * 100;

  const std::string key = std::to_string(group.GroupId) + "_HS";
  auto [id, fresh] = ids_.GetLatestType(key, "Healthscore");
  // A new id means the old memories no longer apply; this forgets every
  // group's class, so a persisting class is alerted once more.
  if (fresh) rootcauseDict2.clear();

  if (det.root_cause_due) {
    auto prev = PreviousTypeByGroupId.find(key);
    // The id saved at the last return to normal is used for one root-cause alert, then cleared;
    // later ones take the registry's id.
    if (prev != PreviousTypeByGroupId.end() && !prev->second.empty()) {
      id = prev->second;
      prev->second.clear();
    }
    AlertDecision d;
    d.id = id;
    d.root_cause = rc_name;
    d.value = value;
    if (group.RootCause.Classification == "Normal") {
      d.severity = "info";
      d.text = "Root Cause: Normal Behavior";
    } else {
      char confidence[64];
      std::snprintf(confidence, sizeof confidence, "%.2f", value);
      d.severity = det.root_cause_severity;
      d.text = "The Device is experiencing " + rc_name + " Error Confidence (" + confidence + "%)";
    }
    notes.info("Raising Rootcause alarm");
    return d;
  }

  // An init capture: clang 14 cannot capture a structured binding itself.
  auto stored = [&, &id = id]() -> std::string {
    auto it = PreviousHealthscoreSeverityByType.find(id);
    return it == PreviousHealthscoreSeverityByType.end() ? std::string() : it->second;
  };

  // A tie goes to the delta branch: a fall from 100 to 82 is "low" both ways.
  if (fH > fD) {
    if (fH > 0 && severity_rank(stored()) < fH) {
      WASDEVICEANOMALOUS[group.GroupId] = true;
      PreviousHealthscoreSeverityByType[id] = det.health_severity;
      notes.info("Raising HS alarm");
      return AlertDecision{det.health_severity, id,
                           "HealthScore has significantly declined. Severity changed to " +
                               det.health_severity,
                           rc_name, value};
    }
    // Stops a group steady at 82 here: its drop is 0, but its "low" score keeps it from being
    // reported as normal.
    return Support::Error::failure(kNoHsAlert);
  }

  if (det.delta_severity == "info" && anomalous(group.GroupId)) {
    WASDEVICEANOMALOUS[group.GroupId] = false;
    // Saved before the key is marked expired, since the next call draws a new id.
    PreviousTypeByGroupId[key] = id;
    ids_.MarkExpired(key);
    notes.info("Creating Info event (delta HS)");
    return AlertDecision{"info", "N/A", "Device is currently operating in normal state", "N/A", 0};
  }
  // Both score branches share this memory, so a "medium" raised for the score also holds back a
  // "medium" drop under the same id.
  if (fD > 0 && severity_rank(stored()) < fD) {
    PreviousHealthscoreSeverityByType[id] = det.delta_severity;
    WASDEVICEANOMALOUS[group.GroupId] = true;
    notes.info("Raising DeltaHS alarm");
    return AlertDecision{det.delta_severity, id,
                         "Significant change in HealthScore detected. Severity changed to " +
                             det.delta_severity,
                         rc_name, value};
  }
  return Support::Error::failure(kNoDeltaAlert);
}

}  // namespace Dispatra
