#pragma once
// A group's stored root-cause model as the tool modes and the pull work on
// it: loaded into engine arrays sized for the group's cluster limit, its
// local packets, and written back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/GroupModel.h"
#include "rootcause/fileIO/ReadJson.h"

namespace Analyra::federated {

// The group's cluster limit as the engine takes it (rootcause::
// clusterLimitOf); an error below 0 or above rootcause::kMaxClusterLimit.
Support::Result<int> groupClusterLimit(const Configuration::HealthGroup& entry);

struct LocalModel {
  int gid = 0;
  std::string groupID;  // gid in decimal
  int K = 0;            // channels of the group
  int L = 0;            // cluster limit, Normal included
  fileIO::GroupModel model;
  fileIO::PacketList packets;  // CreateLocalPacket of the stored types (Normal too with `DTW`)
};

// Loads the group of `entry` (its channels from `config`, the store's
// loader, CreateLocalPacket). Errors: the loader's refusal (no channels,
// beyond the limits, a file that cannot be read), a cluster limit out of
// range.
Support::Result<LocalModel> loadLocalModel(const std::filesystem::path& root, const Configuration::HealthGroup& entry,
                                           const Config& config, bool DTW = false);

// The packets built again from the model's arrays and meta rows.
Support::Result<fileIO::PacketList> packetsOf(const LocalModel& m, bool DTW);

// Writes the model's first `types` types (Normal included): signature.csv,
// stats.csv, then meta.csv of each type.
Support::Status writeLocalModel(const std::filesystem::path& root, const LocalModel& m, int types);

// A packet list as it stands in a log line (fileIO::packetLogText).
std::string packetsText(const fileIO::PacketList& packets);

}  // namespace Analyra::federated
