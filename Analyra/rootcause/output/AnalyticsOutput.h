#pragma once
// The result record of one health group and the Analytics payload.
//
// Between two publications a record collects what the analytics cycle
// computes for its group and what the root-cause engine concludes about the
// group's last cycle; each publication encodes it and clears the published
// fields. Every operation takes the record's lock `mu` for its whole run,
// so a root-cause result written by a worker is published whole, exactly
// once, in the current message or the next.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra {

// One penalty row: time, channel name, lower bound, value, upper bound,
// penalty (six texts).
using PenaltyRow = std::vector<std::string>;

// Penalty rows kept for a group that never gets a classification: beyond
// this the oldest go (a warning is logged once per record).
inline constexpr std::size_t kMaxProcessedRows = 10000;

// What the root-cause engine writes into a record in one step.
struct RootCauseResult {
  std::string Classification;
  float Confidence = 0;
  std::string TroubleshootingSteps;
  std::int32_t IsIgnored = 0;
};

struct RootCauseFields {
  std::string Classification;
  float Confidence = 0;
  std::string TroubleshootingSeps;
  std::vector<PenaltyRow> JsonText;
  std::string JsonTextString;
  std::vector<PenaltyRow> processed;
  std::vector<PenaltyRow> temp;
  bool enabled = false;
  std::int32_t IsIgnored = 0;
};

class AnalyticsOutput {
 public:
  AnalyticsOutput(std::int32_t group_id, bool root_cause_enabled);

  std::int32_t group_id() const { return GroupID; }
  bool enabled() const;

  // When enabled, appends the row to `temp`.
  void Appendtemp(PenaltyRow row);
  void SetAbnormalChannelsSingle(const std::string& name);
  void ResetAbnornalChannel();
  std::size_t GetProccessedLength() const;

  // When enabled: diff = newH - prevH (32-bit); if diff is not 0, each row
  // of `temp` gets the penalty "%.3f" of diff * value / tot (tot the sum of
  // the rows' penalties, each parsed as a 32-bit number, a bad cell counting
  // 0) and moves to `processed`. `temp` is emptied in any case.
  void TransferTable(float newH, float prevH);

  // The cycle's results (one locked step).
  void SetResults(float health_score, float dtm, float rl, float duty_rate);
  // The root-cause engine's result (one locked step).
  void SetRootCause(const RootCauseResult& result);
  // The "Unknown" rule of the cycle: when there are processed rows waiting,
  // sets Classification "Unknown" and Confidence 1 and returns true.
  bool MarkUnknownIfRowsWaiting();

  // Folds the penalty table when a classification is present, prints the
  // record (print_threshold >= 2), encodes it and clears the published
  // fields. An error (a non-finite number) comes back instead of the text;
  // the fields are cleared all the same.
  Support::Result<std::string> ToJsonString(int print_threshold = 0, std::ostream* console = nullptr);

  // Clears HealthScore, DTM, RL, DutyRate, Classification, Confidence,
  // JsonText, AbnormalChannels and JsonTextString.
  void Reset();

  // Test access: a copy of the root-cause fields.
  RootCauseFields root_cause() const;
  std::vector<std::string> abnormal_channels() const;

 private:
  void reset_locked();
  void print_locked(std::ostream& out) const;

  const std::int32_t GroupID;
  float HealthScore = 0;
  float DTM = 0;
  float RL = 0;
  float DutyRate = 0;
  std::vector<std::string> AbnormalChannels;
  RootCauseFields RootCause;
  bool cap_warned_ = false;
  mutable std::mutex mu;
};

// The penalty table text of `rows` (the total row included by the caller).
std::string penalty_table_text(const std::vector<PenaltyRow>& rows);

// The Analytics payload: "[" + each record's text, separated by "," + "]".
// A record that cannot be encoded makes the whole payload an error (the
// records are cleared all the same).
// The group result list: one record per Health_groups entry, in
// configuration order (a deque, as records hold their lock and never move).
using OutputList = std::deque<AnalyticsOutput>;

Support::Result<std::string> analytics_payload(OutputList& output,
                                               int print_threshold = 0,
                                               std::ostream* console = nullptr);
// The same for the records whose place in `include` is true (one flag per
// record); the others are left untouched, their fields kept for a later
// publication.
Support::Result<std::string> analytics_payload(OutputList& output, const std::vector<bool>& include,
                                               int print_threshold = 0, std::ostream* console = nullptr);

}  // namespace Analyra
