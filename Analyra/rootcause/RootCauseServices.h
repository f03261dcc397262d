#pragma once
// What the health analytics uses of the root-cause engine, which runs in
// the same process. The engine's workers hand their result to the analytics
// only through a group's record (AnalyticsOutput::SetRootCause, one locked
// step); the next Analytics message carries it once.
//
// Until the engine is built, NotAvailableRootCause stands in: it knows
// whether a group has a stored Normal model, and its task control reports
// "root cause not available".

#include <stop_token>
#include <string>
#include <vector>

#include "Support_Core/Clock.h"
#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra {

inline constexpr int quorVex_RC_GetMaxNofChannels() { return 50; }
inline constexpr int quorVex_RC_GetMaxOfWavePeriod() { return 30; }

inline constexpr const char* kRootCauseNotAvailable = "root cause not available";

// Sorts `items` in place: decimal integers ascending first, then the texts
// that are not decimal integers in their original order (a strict weak
// order, so the sort is well defined). Returns the last parse error met,
// empty when every text parsed or fewer than two texts were given.
std::string sortNumbers(std::vector<std::string>& items);

// The run state the start-up hands to the engine before any engine call.
struct RootCauseRunState {
  bool DISABLED = false;     // cloud federation off
  bool Integration = false;  // cycles from test CSV files
  std::string TEST_CASE_PATH;
  int PrintThreshold = 0;
  bool TESSARY = false;
  std::string baseURL;  // ends in "/"
  std::string USERNAME;
  std::string PASSWORD;  // never logged
};

class RootCauseServices {
 public:
  virtual ~RootCauseServices() = default;
  // The engine's state, set once by the start-up.
  virtual void set_run_state(const RootCauseRunState& state) = 0;
  // True unless data/roots/<g>/types/Normal/signature.csv is reported as
  // not existing (the store's fileIO::CheckModel: any other error counts as
  // a model).
  virtual bool CheckModel(const std::string& group) const = 0;
  // Runs the group workers (writing into `output`, one record per
  // Health_groups entry) until they end; `training` for a training run.
  virtual void RootCauseTaskControl(OutputList& output, bool training, std::stop_token stop) = 0;
};

class NotAvailableRootCause final : public RootCauseServices {
 public:
  // `root`: the agent root, empty or ending in "/".
  explicit NotAvailableRootCause(std::string root = "", Support::Sleeper& sleeper = Support::real_sleeper())
      : root_(std::move(root)), sleeper_(sleeper) {}
  void set_run_state(const RootCauseRunState& state) override { state_ = state; }
  bool CheckModel(const std::string& group) const override;
  // Logs "root cause not available" (warning). A training run has nothing
  // to train and returns at once; a service run keeps the process alive
  // for the analytics task, returning only once `stop` is requested.
  void RootCauseTaskControl(OutputList& output, bool training, std::stop_token stop) override;

 private:
  std::string root_;
  Support::Sleeper& sleeper_;
  RootCauseRunState state_;
};

}  // namespace Analyra
