#pragma once
// What every root-cause worker of the process shares, fixed before the
// workers start: the agent root, the bus, the run state, the configuration
// values the engine uses, the group result records, the cloud client and
// time stamp, and the injected clock, sleeper and console.

#include <filesystem>
#include <iostream>
#include <string>

#include "Support_Core/Clock.h"
#include "rootcause/CloudClient.h"
#include "rootcause/CloudStamp.h"
#include "rootcause/RootCauseServices.h"
#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra::rootcause {

// Level of the library's clustering acceptance.
inline constexpr float kRootCauseLevel = 5.0f;

struct EngineContext {
  std::filesystem::path root;          // the agent root (data/roots/ below it)
  std::string redisAddress;            // the -redis address of r and rTest
  int SplitCounter = 0;                // AI_general: rows of a training period
  int AiFeedRate = 0;                  // AI_general: feed period, ms
  bool train = false;                  // training run (decided by task control)
  RootCauseRunState run;               // TESSARY, Integration, TEST_CASE_PATH, PrintThreshold, DISABLED
  OutputList* output = nullptr;        // one record per Health_groups entry
  CloudClient* cloud = nullptr;
  CloudStamp* stamp = nullptr;
  const Support::Clock* clock = nullptr;
  Support::Sleeper* sleeper = nullptr;
  std::ostream* console = &std::cout;  // "Training Complete", "Integration Completed", statuses
};

}  // namespace Analyra::rootcause
