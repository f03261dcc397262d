#include "rootcause/ClusterMerge.h"

#include <algorithm>

#include "Logging_Core/Logger.h"
#include "rootcause/CloudPost.h"
#include "rootcause/CloudTypes.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra::rootcause {

namespace cluster_merge {
namespace {


bool removeFirstListed(fileIO::PacketList& local, const std::vector<int64_t>& ids) {
  auto it = std::find_if(local.begin(), local.end(), [&](const fileIO::Packet& p) {
    return std::find(ids.begin(), ids.end(), fileIO::packetId(p)) != ids.end();
  });
  if (it == local.end()) return false;
  local.erase(it);
  return true;
}

void logFailure(int gid, const std::string& what, const Support::Error& error) {
  Logger::ErrorLogger.Print("group " + std::to_string(gid) + ": " + what + ": " + error.text);
}

}  // namespace
}  // namespace cluster_merge

std::string packetsText(const fileIO::PacketList& packets) {
  return fileIO::packetLogText(packets);
}

void trimToClusterLimit(fileIO::PacketList& local, int clusterLimit, const std::vector<int64_t>& newCloudIDs,
                        const std::vector<int64_t>& newLocalIDs) {
  const auto room = static_cast<std::size_t>(std::max(clusterLimit - 1, 0));
  while (local.size() > room && cluster_merge::removeFirstListed(local, newCloudIDs)) {
  }
  while (local.size() > room && cluster_merge::removeFirstListed(local, newLocalIDs)) {
  }
}

std::vector<int64_t> withoutRepeats(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  for (int64_t id : ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

void storeClusteredTypes(PreparedGroup& group, const AnalysisEnv& env) {
  const EngineContext& e = *env.engine;
  auto& s = group.state;
  auto& a = s.arrays;
  const int gid = s.RCGroupID;
  const std::string g = std::to_string(gid);
  const int K = s.numChannels;
  const int w = a.length[Signature::E_RC_WAVEINFO_LEN];
  const int n = a.length[Signature::E_RC_SINGATUREINFO_LEN];

  // 1. A meta row for every type the library holds (new ones get temporary IDs).
  if (auto st = fileIO::UpdateMetaEInitial(a.meta, s.metaExternal, n, false); !st)
    return cluster_merge::logFailure(gid, "the new types are not stored", st.error());

  // 2. The cloud's types of the group.
  CloudListing cloud = e.cloud->GetAllRC(g, env.stop);
  Logger::Info("Group ", g, "CloudPacket", packetsText(cloud.packets));
  fileIO::ReorderPacketByID(cloud.packets);
  e.stamp->touch();
  // Only cloud types that may enter the arrays are merged; the whole
  // listing counts for the IDs in use and for what the cloud still lists.
  fileIO::PacketList cloudTypes = cloud.ok ? usableCloudTypes(cloud.packets, K, gid) : fileIO::PacketList{};

  // 3. Local packets of every type but Normal.
  auto made = fileIO::CreateLocalPacket(a.signature, a.signatureInfo, a.stats, s.metaExternal, n, K);
  if (!made) return cluster_merge::logFailure(gid, "the new types are not stored", made.error());
  fileIO::PacketList local = std::move(made.value());
  Logger::InfoLogger.Print("Group " + g + " Post CreateLocalPacket: packet: " + packetsText(local) + "\n");

  // 4. Real IDs for the new types.
  const fileIO::PacketList listed = listedTypes(cloud, gid);
  std::vector<int64_t> newLocalIDs = fileIO::CreateRealID(s.metaExternal, local, listed);
  Logger::InfoLogger.Print("Group " + g + "Post CreateRealID: packet: " + packetsText(local) + "\n");

  std::vector<int64_t> toSend, newCloudIDs;
  if (cloud.ok) {
    // 5. Verified types the cloud no longer lists go.
    auto removed = fileIO::CheckForDelete(e.root, local, listed, s.metaExternal, g, e.run.DISABLED);
    if (!removed) cluster_merge::logFailure(gid, "a type the cloud dropped could not be removed", removed.error());
    Logger::InfoLogger.Print("Group " + g + " Post CheckForDelete: packet: " + packetsText(local) + "\n");
    // 6., 7. Matching against the cloud's types.
    const auto verified = std::count_if(local.begin(), local.end(), [](const fileIO::Packet& p) {
      return fileIO::InterToString(fileIO::packetValue(p, "CloudVerified")) == "1";
    });
    if (static_cast<std::size_t>(verified) < cloudTypes.size()) {
      fileIO::CombineResult merged = fileIO::UpdateAndCombinePackets(cloudTypes, local, toSend);
      cloudTypes = std::move(merged.cloud);
      local = std::move(merged.local);
      newLocalIDs = std::move(merged.newLocalIDs);
      newCloudIDs = std::move(merged.cloudCandidateIDs);
      Logger::InfoLogger.Print("Group " + g + " Post UpdateAndCombinePacketes: packet: " + packetsText(local) + "\n");
    } else {
      fileIO::CombineNewLocalToCloud(cloudTypes, local, s.metaExternal, newLocalIDs, toSend, e.run.DISABLED);
      Logger::InfoLogger.Print("Group " + g + " Post CombineNewLocalToCloud: packet: " + packetsText(local) + "\n");
    }
  }

  // 8. Within the cluster limit, new cloud types going first.
  trimToClusterLimit(local, group.CLUSTER_LIMIT, newCloudIDs, newLocalIDs);

  // 9. What is sent: each changed type once.
  toSend = withoutRepeats(toSend);
  fileIO::PacketList outgoing = fileIO::RemoveUnchangedMessages(cloudTypes, toSend);

  // 10. The send (never in Tessary mode).
  if (cloud.ok && !e.run.TESSARY && !outgoing.empty()) {
    auto posted = postAndMark(*e.cloud, outgoing, cloud.hashID, g, s.metaExternal, local, env.stop);
    if (!posted) {
      cluster_merge::logFailure(gid, "the sent types are not marked", posted.error());
    } else if (posted.value().ok) {
      Logger::InfoLogger.Print("Group " + g + " Post Success: packet" + packetsText(local) + "\n");
    }
  }
  Logger::InfoLogger.Print("Group " + g);

  // 12. The packets become the types after Normal; the meta rows are
  // rebuilt from them, so arrays, rows and files describe the same types.
  if (auto st = fileIO::PacektToPointers(local, a, s.metaExternal, K, e.run.DISABLED); !st)
    return cluster_merge::logFailure(gid, "the merged types are not stored", st.error());
  s.numSigs = a.length[Signature::E_RC_SINGATUREINFO_LEN];

  // 13. The store, in any mode.
  const int types = static_cast<int>(local.size()) + 1;
  if (auto st = fileIO::WriteWavesGo(e.root, a.waves, a.wavesInfo, w, K, gid, false); !st)
    cluster_merge::logFailure(gid, "the waves are not saved", st.error());
  if (auto st = fileIO::WriteSigGo(e.root, a.signature, a.signatureInfo, types, K, gid, false, s.metaExternal); !st)
    return cluster_merge::logFailure(gid, "the signatures are not saved", st.error());
  if (auto st = fileIO::WriteStatsGo(e.root, a.stats, types, K, gid, false, s.metaExternal); !st)
    return cluster_merge::logFailure(gid, "the statistics are not saved", st.error());
  if (auto st = fileIO::WriteMetaGo(e.root, s.metaExternal, gid, false); !st)
    return cluster_merge::logFailure(gid, "the meta rows are not saved", st.error());
  // Types the merge dropped or renumbered would come back at the next start.
  if (auto st = fileIO::RemoveUnlistedTypeFolders(e.root, gid, s.metaExternal); !st)
    cluster_merge::logFailure(gid, "a dropped type's folder could not be removed", st.error());
}

}  // namespace Analyra::rootcause
