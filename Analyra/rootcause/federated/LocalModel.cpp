/*
 * Brings a group's stored model from disk into memory and back. loadLocalModel checks the cluster
 * limit, loads the arrays at that size and derives the packets from them; writeLocalModel takes
 * the same arrays and meta rows to disk again. The packets are a derived copy: changing them does
 * not change the arrays, and the writer does not look at them.
 */
#include "rootcause/federated/LocalModel.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/GroupState.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/Readers.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra::federated {

Support::Result<int> groupClusterLimit(const Configuration::HealthGroup& entry) {
  const int configured = entry.RootCause.ClusterLimit;
  // Both ends of the range are accepted, so 0 passes this check and goes on to clusterLimitOf.
  if (configured < 0 || configured > rootcause::kMaxClusterLimit)
    return Support::Error::failure("group " + std::to_string(entry.GroupID) + ": ClusterLimit " +
                                   std::to_string(configured) + " is not within 0 to " +
                                   std::to_string(rootcause::kMaxClusterLimit));
  return rootcause::clusterLimitOf(configured);
}

Support::Result<fileIO::PacketList> packetsOf(const LocalModel& m, bool DTW) {
  const auto& a = m.model.arrays;
  // The number of meta rows serves as the number of types, so metaE must match the arrays when
  // this is called.
  return fileIO::CreateLocalPacket(a.signature, a.signatureInfo, a.stats, m.model.metaE,
                                   static_cast<int>(m.model.metaE.size()), m.K, DTW);
}

Support::Result<LocalModel> loadLocalModel(const std::filesystem::path& root, const Configuration::HealthGroup& entry,
                                           const Config& config, bool DTW) {
  auto limit = groupClusterLimit(entry);
  if (!limit) return limit.error();
  LocalModel m;
  m.gid = entry.GroupID;
  m.groupID = std::to_string(m.gid);
  // Set before the load, since loadGroupModel is given the limit; K likewise has to be set before
  // packetsOf reads it.
  m.L = limit.value();
  auto [K, channels] = fileIO::GetNumChannels(m.gid, config);
  m.K = K;
  auto model = fileIO::loadGroupModel(root, m.gid, channels, m.L);
  if (!model) return model.error();
  m.model = std::move(model.value());
  auto packets = packetsOf(m, DTW);
  if (!packets) return packets.error();
  m.packets = std::move(packets.value());
  return m;
}

Support::Status writeLocalModel(const std::filesystem::path& root, const LocalModel& m, int types) {
  const auto& a = m.model.arrays;
  // Stops at the first failure, with the files written until then left in place. The count in
  // types includes Normal, so a model of three packets is written with types 4.
  if (auto st = fileIO::WriteSigGo(root, a.signature, a.signatureInfo, types, m.K, m.gid, false, m.model.metaE); !st)
    return st;
  if (auto st = fileIO::WriteStatsGo(root, a.stats, types, m.K, m.gid, false, m.model.metaE); !st) return st;
  return fileIO::WriteMetaGo(root, m.model.metaE, m.gid, false);
}

std::string packetsText(const fileIO::PacketList& packets) {
  return fileIO::packetLogText(nlohmann::json(packets));
}

}  // namespace Analyra::federated
