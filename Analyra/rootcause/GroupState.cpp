/*
 * Turns the configured groups into ready-to-run state, one pass in configuration order. Each
 * enabled entry is checked against the model store and its settings, then gets either empty tables
 * or its loaded model. The training decision is shared by the whole pass and only ever goes from
 * false to true, so the order of entries matters. A refused group leaves a message and the loop
 * goes on with the next.
 */
#include "rootcause/GroupState.h"

#include <system_error>

#include "Logging_Core/Logger.h"
#include "rootcause/fileIO/GroupModel.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Readers.h"

namespace Analyra::rootcause {

namespace fs = std::filesystem;

int clusterLimitOf(int configured) { return configured == 0 ? kDefaultClusterLimit : configured; }

namespace group_state {
namespace {

// Empty training tables: every array zero, no type, no meta row.
goRootCauseVar emptyState(int K, int clusterLimit) {
  goRootCauseVar s;
  s.arrays = Signature::makeRootCauseLocal(K, clusterLimit);
  return s;
}

// Why an enabled group cannot run with these settings; empty when it can.
std::string settingsFault(int gid, int K, int configuredLimit) {
  const std::string group = "root-cause group " + std::to_string(gid) + " not started: ";
  if (K < 1) return group + "no channel is configured for it";
  if (K > Signature::kMaxNofChannels)
    return group + std::to_string(K) + " channels, more than " + std::to_string(Signature::kMaxNofChannels);
  if (configuredLimit < 0) return group + "ClusterLimit " + std::to_string(configuredLimit) + " is negative";
  if (configuredLimit > kMaxClusterLimit)
    return group + "ClusterLimit " + std::to_string(configuredLimit) + " is above " + std::to_string(kMaxClusterLimit);
  return {};
}

}  // namespace
}  // namespace group_state

Preparation prepareGroups(const fs::path& root, const Config& config, bool trainFlag) {
  Preparation prep;
  prep.train = trainFlag;
  bool storeReady = false;
  auto refuse = [&](std::string message) {
    Logger::ErrorLogger.Print(message);
    prep.refused.push_back(std::move(message));
  };
  for (std::size_t index = 0; index < config.Health_groups.size(); ++index) {
    const auto& entry = config.Health_groups[index];
    if (!entry.RootCause.Enabled) continue;
    const int gid = entry.GroupID;
    auto [K, channels] = fileIO::GetNumChannels(gid, config);
    const int limit = clusterLimitOf(entry.RootCause.ClusterLimit);

    // Tried again for each enabled group until it succeeds once; a failure here is not reported,
    // and the group goes on to the model check below.
    if (!storeReady) {
      // The group folders are made one level at a time below data/roots.
      std::error_code ec;
      fs::create_directories(root / "data" / "roots", ec);
      storeReady = !ec;
    }
    auto hasModel = fileIO::CheckGroupModel(root, gid);
    if (!hasModel) {
      // The run trains all the same when the model is missing, as the
      // service decided from the store before the engine started.
      if (!fileIO::CheckModel(root, std::to_string(gid))) prep.train = true;
      refuse("root-cause group " + std::to_string(gid) + " not started: " + hasModel.error().text);
      continue;
    }
    // Set before the settings check, so even a group refused there switches later groups to
    // training. With a stored model for groups 1 and 3 but none for 2, group 1 keeps its loaded
    // tables while 2 and 3 get empty ones.
    if (!hasModel.value()) prep.train = true;
    // Takes the configured value, not `limit`, though 0 passes either way because it stands for
    // the default.
    if (auto fault = group_state::settingsFault(gid, K, entry.RootCause.ClusterLimit); !fault.empty()) {
      refuse(std::move(fault));
      continue;
    }

    PreparedGroup g;
    g.CLUSTER_LIMIT = limit;
    if (prep.train) {
      g.state = group_state::emptyState(K, limit);
    } else {
      auto model = fileIO::loadGroupModel(root, gid, channels, limit);
      if (!model) {
        refuse(model.error().text);
        continue;
      }
      g.state.arrays = std::move(model.value().arrays);
      g.state.metaExternal = std::move(model.value().metaE);
      g.state.numSigs = model.value().numSigs;
    }
    g.state.numChannels = K;
    g.state.RCGroupID = gid;
    // The position counts disabled and refused entries too: with entry 0 disabled, the first
    // prepared group has index 1. It therefore must not be used as an index into `prep.groups`.
    g.state.rcGroupIndex = static_cast<int>(index);
    g.state.channelList = std::move(channels);
    // Written after both branches, so a loaded model starts from the same classification as empty
    // tables.
    g.state.arrays.classification = {1.0f, 1.0f};
    g.rcVariable = Signature::getRootCausePoint();
    prep.groups.push_back(std::move(g));
  }
  return prep;
}

}  // namespace Analyra::rootcause
