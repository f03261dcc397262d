#pragma once
// What the health analytics uses of the root-cause engine, which runs in
// the same process. The engine's workers hand their result to the analytics
// only through a group's record (AnalyticsOutput::SetRootCause, one locked
// step); the next Analytics message carries it once. The engine itself is
// rootcause::RootCauseEngine (rootcause/TaskControl.h).

#include <stop_token>
#include <string>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra {

inline constexpr int quorVex_RC_GetMaxNofChannels() { return 50; }
inline constexpr int quorVex_RC_GetMaxOfWavePeriod() { return 30; }

// Sorts `items` in place: decimal integers ascending first, then the texts
// that are not decimal integers in their original order (a strict weak
// order, so the sort is well defined). Returns the last parse error met,
// empty when every text parsed or fewer than two texts were given.
std::string sortNumbers(std::vector<std::string>& items);

// The run state the start-up hands to the engine before any engine call.
struct RootCauseRunState {
  bool train_flag = false;   // the -train switch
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
  // Runs the workers of the groups whose root cause is enabled (writing
  // into `output`, one record per Health_groups entry) until every one has
  // ended, or until `stop` is requested. Returns at once when no group is
  // enabled; an error when groups are enabled but none could start.
  virtual Support::Status RootCauseTaskControl(OutputList& output, std::stop_token stop) = 0;
};

}  // namespace Analyra
