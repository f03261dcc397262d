#pragma once
// The root-cause engine as the health analytics' service mode runs it: the
// log-in, the preparation of every enabled group, one worker per group on
// a task of its own, and the wait for all of them.

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "SafeRedis_Core/RedisFlag.h"
#include "Support_Core/Clock.h"
#include "rootcause/CloudClient.h"
#include "rootcause/RootCauseServices.h"
#include "rootcause/fileIO/ReadJson.h"

namespace Analyra::rootcause {

struct EngineSettings {
  std::filesystem::path root;                         // the agent root; empty: the working directory
  std::string redisAddress = SafeRedis::kDefaultRedis; // Analyra's -redis: the workers' and watchers' bus
  Config config;                                      // Analyra's configuration record
  const Support::Clock* clock = &Support::system_clock();
  Support::Sleeper* sleeper = &Support::real_sleeper();
  std::shared_ptr<CloudClient> cloud;                 // null: federation off (DisabledCloud)
  std::ostream* console = &std::cout;
  // A worker's fault that ends the run (unreadable or invalid integration
  // input); by default logged and the process ends with status 1.
  std::function<void(const std::string&)> on_fatal;
};

class RootCauseEngine final : public RootCauseServices {
 public:
  explicit RootCauseEngine(EngineSettings settings);

  void set_run_state(const RootCauseRunState& state) override { state_ = state; }
  bool CheckModel(const std::string& group) const override;
  // RootCauseTaskControl: GetAccessToken, the profile key from
  // General.APIkey, ClearTessary for a -train run, prepareGroups, then one
  // RootcauseMain per prepared group, each on a std::jthread, all waited
  // for. `stop` ends every worker at once.
  Support::Status RootCauseTaskControl(OutputList& output, std::stop_token stop) override;

 private:
  EngineSettings settings_;
  RootCauseRunState state_;
};

}  // namespace Analyra::rootcause
