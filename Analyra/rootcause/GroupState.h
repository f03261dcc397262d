#pragma once
// The model state of each root-cause group and its preparation from the
// configuration and the model store: which groups run, whether the run
// trains, and each group's arrays, meta rows and library record.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/ReadJson.h"
#include "rootcause/signature/Records.h"

namespace Analyra::rootcause {

// A ClusterLimit of 0 stands for this many types.
inline constexpr int kDefaultClusterLimit = 5;
// The largest ClusterLimit a group may set: the arrays of a group hold
// ClusterLimit types of every channel (about 6 KB a type at 50 channels).
inline constexpr int kMaxClusterLimit = 100;

// goRootCauseVar: one group's model. The tables (signature rows, stats
// rows, waves, wave counts, signature lengths, wave lengths, lengths,
// classification) exist once, in the library arrays, which the worker, the
// analysis step and the synchronisation change in place.
struct goRootCauseVar {
  Signature::ROOTCAUSE_LOCAL arrays;  // sized for CLUSTER_LIMIT types; classification starts [1, 1]
  fileIO::MetaE metaExternal;         // one row per type, array order
  int numSigs = 0;                    // types in the arrays
  int numChannels = 0;
  int RCGroupID = 0;
  int rcGroupIndex = 0;               // position in Health_groups and in the Output list
  std::vector<int32_t> channelList;   // ChanIds of the group, ascending
};

// A group ready to run: its state, its cluster limit and its library
// running-state record.
struct PreparedGroup {
  goRootCauseVar state;
  int CLUSTER_LIMIT = kDefaultClusterLimit;
  std::unique_ptr<Signature::ROOTCAUSE_GLOBAL> rcVariable;
  // The analysis step's copy of the meta rows' statistics coefficients,
  // its room kept from row to row.
  std::vector<float> statsCoeff;
};

struct Preparation {
  bool train = false;                  // the run trains (-train, or a group without a Normal type)
  std::vector<PreparedGroup> groups;   // in configuration order
  std::vector<std::string> refused;    // one message per enabled group that does not run
};

// The group's cluster limit: ClusterLimit, kDefaultClusterLimit for 0.
int clusterLimitOf(int configured);

// Prepares every Health_groups entry whose RootCause is enabled, in
// configuration order. `train` starts as `trainFlag`; a group without a
// stored Normal type makes it true for the rest of the run, and groups
// prepared before keep their stored tables. A training group gets empty
// tables; any other loads its model (fileIO::loadGroupModel). A group with
// no channel or more than 50, a ClusterLimit below 0 or above
// kMaxClusterLimit, a store folder that cannot be made or a model the
// loader refuses does not run: its message goes to `refused` (and to the
// error log) and the other groups go on.
Preparation prepareGroups(const std::filesystem::path& root, const Config& config, bool trainFlag);

}  // namespace Analyra::rootcause
