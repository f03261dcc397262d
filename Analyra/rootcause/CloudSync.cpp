#include "rootcause/CloudSync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/CloudTypes.h"
#include "rootcause/TableCopy.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra::rootcause {

namespace {

using fileIO::FloatTable;
using fileIO::MetaE;
using fileIO::Packet;
using fileIO::PacketList;

// A type is mature from this many waves on.
constexpr int64_t kMature = 20;

int64_t idOf(const Packet& p) { return fileIO::InterToInt(fileIO::packetValue(p, "ID")); }
std::string idText(const Packet& p) { return fileIO::InterToString(fileIO::packetValue(p, "ID")); }
int64_t countOf(const Packet& p) { return fileIO::InterToInt(fileIO::packetValue(p, "WaveCount")); }
FloatTable tableOf(const Packet& p, const char* key) {
  return fileIO::InterTo2DFloat(fileIO::packetValue(p, key)).value_or(FloatTable{});
}

// The sum of two wave counts as a wave count (they are 0 to INT32_MAX).
int32_t countSum(int64_t a, int64_t b) {
  return static_cast<int32_t>(std::clamp<int64_t>(std::max<int64_t>(a, 0) + std::max<int64_t>(b, 0), 0,
                                                  std::numeric_limits<int32_t>::max()));
}

bool finite(const FloatTable& t) {
  return std::all_of(t.begin(), t.end(),
                     [](const auto& row) { return std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); }); });
}

// The merged signature and statistics of a pair, or none (logged).
struct Merged {
  FloatTable sig, stats;
};
std::optional<Merged> mergePair(const FloatTable& lSig, const FloatTable& lStats, int64_t wL, const FloatTable& cSig,
                                const FloatTable& cStats, int64_t wC, const std::string& g, const std::string& id) {
  auto sig = weightedMerge(lSig, cSig, wL, wC);
  FloatTable stats = fileIO::CombineStats(lStats, cStats, wL, wC);
  if (!sig || !finite(stats) || stats.size() != lStats.size()) {
    Logger::WarningLogger.Print("group " + g + ": type " + Logger::outside_text(id) +
                                " is not merged with the cloud's: their signatures differ in length or the merge is "
                                "not finite; both are kept");
    return std::nullopt;
  }
  return Merged{std::move(*sig), std::move(stats)};
}

void logPackets(const std::string& g, const char* text, const PacketList& packets) {
  Logger::Info(g, text, packetsText(packets), "\n");
}

std::string tableText(const nlohmann::json& table) { return fileIO::packetLogText(table); }

std::vector<std::string> metaIDs(const MetaE& metaE) {
  std::vector<std::string> ids;
  for (const auto& row : metaE) ids.push_back(row.empty() ? std::string() : row[fileIO::kMetaID]);
  return ids;
}

// The meta row of an adopted cloud type, every value as text.
fileIO::MetaRow adoptedRow(const Packet& p) {
  std::string coeff = fileIO::InterToString(fileIO::packetValue(p, "statsCoeff"));
  if (coeff.empty()) {
    const auto& v = fileIO::packetValue(p, "statsCoeff");
    coeff = fileIO::format4(v.is_number() ? static_cast<float>(v.get<double>()) : 0.0f);
  }
  return {idText(p),
          std::to_string(countOf(p)),
          fileIO::InterToString(fileIO::packetValue(p, "FriendlyName")),
          fileIO::InterToString(fileIO::packetValue(p, "TroubleshootingSteps")),
          "1",
          fileIO::InterToString(fileIO::packetValue(p, "isignored")),
          std::move(coeff)};
}

std::vector<int64_t> idsOf(const PacketList& packets) {
  std::vector<int64_t> ids;
  for (const auto& p : packets) ids.push_back(idOf(p));
  return ids;
}

// PostRC and, when it succeeds, MarkAsCV of the sent IDs.
void post(const EngineContext& e, const PacketList& packets, const std::string& hashID, const std::string& g,
          MetaE& metaE, PacketList& marked) {
  if (!e.cloud->PostRC(packets, hashID, g)) {
    Logger::WarningLogger.Print("group " + g + ": the cloud did not take the types sent; they stay unverified");
    return;
  }
  if (auto st = fileIO::MarkAsCV(metaE, idsOf(packets), marked); !st)
    Logger::ErrorLogger.Print("group " + g + ": the sent types are not marked: " + st.error().text);
}

}  // namespace

std::optional<FloatTable> weightedMerge(const FloatTable& local, const FloatTable& cloud, int64_t wL, int64_t wC) {
  auto merged = fileIO::mergeSignatures(cloud, local, wC, wL);
  if (!merged || !finite(*merged)) return std::nullopt;
  return merged;
}

bool syncGroupModel(PreparedGroup& group, const EngineContext& e) {
  auto& s = group.state;
  MetaE& metaE = s.metaExternal;
  const int K = s.numChannels;
  const std::string g = std::to_string(s.RCGroupID);

  // 1., 2. The cloud's types, sorted.
  CloudListing cloud = e.cloud->GetAllRC(g);
  logPackets(g, "RC from Cloud: ", cloud.packets);
  fileIO::ReorderPacketByID(cloud.packets);
  logPackets(g, "Reorder Cloud: ", cloud.packets);

  // The types the arrays hold that have a meta row (a training run has
  // none until its Normal type is saved).
  const int arrayTypes = s.arrays.length[Signature::E_RC_SINGATUREINFO_LEN];
  const int types = std::clamp<int>(std::min<int>(arrayTypes, static_cast<int>(metaE.size())), 0,
                                    static_cast<int>(s.arrays.meta.size()));

  if (e.train) {
    // The training tables hold no type yet: an adopted one would take
    // Normal's place.
    if (auto local = fileIO::CreateLocalPacket(s.arrays.signature, s.arrays.signatureInfo, s.arrays.stats, metaE,
                                               types, K))
      logPackets(g, "local Packet: ", local.value());
    if (cloud.ok)
      Logger::Info(g, "training run: the cloud's types are not merged into the group's model");
    e.stamp->touch();
    return false;
  }

  // 3. The copy and the local packets, from the live arrays.
  if (arrayTypes != static_cast<int>(metaE.size())) {
    Logger::WarningLogger.Print("group " + g + ": " + std::to_string(arrayTypes) + " types in the arrays and " +
                                std::to_string(metaE.size()) + " meta rows; the first " + std::to_string(types) +
                                " are synchronised");
    metaE.resize(static_cast<std::size_t>(types));
  }
  if (auto st = fileIO::UpdateMetaEInitial(s.arrays.meta, metaE, types, false); !st) {
    Logger::ErrorLogger.Print("group " + g + ": the model is not synchronised: " + st.error().text);
    e.stamp->touch();
    return false;
  }
  TableCopy copy = copyOfArrays(s.arrays, types, K, metaIDs(metaE));
  auto made = fileIO::CreateLocalPacket(s.arrays.signature, s.arrays.signatureInfo, s.arrays.stats, metaE, types, K);
  if (!made) {
    Logger::ErrorLogger.Print("group " + g + ": the model is not synchronised: " + made.error().text);
    e.stamp->touch();
    return false;
  }
  PacketList local = std::move(made.value());
  logPackets(g, "local Packet: ", local);

  // Only cloud types that may enter the arrays are merged or adopted; the
  // whole listing counts for what the cloud still lists.
  PacketList cloudTypes = cloud.ok ? usableCloudTypes(cloud.packets, K, s.RCGroupID) : PacketList{};
  bool changesMade = false;

  // 4. Verified types the cloud no longer lists go, with their rows.
  if (cloud.ok) {
    auto removed = fileIO::CheckForDelete(e.root, local, listedTypes(cloud, s.RCGroupID), metaE, g, e.run.DISABLED);
    if (!removed)
      Logger::ErrorLogger.Print("group " + g + ": a type the cloud dropped could not be removed: " +
                                removed.error().text);
    if (keepListedRows(copy, metaIDs(metaE)) > 0) changesMade = true;
    logPackets(g, "local Packet: Post Check for Delete: ", local);
    logPackets(g, "cloud Packet: Post Check for Delete: ", cloudTypes);
  }

  // 5. Mature local types improve immature cloud types of their ID.
  PacketList toPublish;
  for (auto& lp : local) {
    const int64_t wL = countOf(lp);
    if (wL < kMature) continue;
    for (auto& cp : cloudTypes) {
      const int64_t wC = countOf(cp);
      if (idOf(cp) != idOf(lp) || wC >= kMature) continue;
      auto merged = mergePair(tableOf(lp, "Signature"), tableOf(lp, "Stats"), wL, tableOf(cp, "Signature"),
                              tableOf(cp, "Stats"), wC, g, idText(lp));
      if (!merged) continue;
      const int32_t total = countSum(wL, wC);
      for (Packet* p : {&lp, &cp}) {
        (*p)["Signature"] = merged->sig;
        (*p)["Stats"] = merged->stats;
        (*p)["WaveCount"] = total;
      }
      // The local type is the merge too.
      const auto at = std::find(copy.ids.begin(), copy.ids.end(), idText(lp));
      if (at != copy.ids.end()) {
        const auto t = static_cast<std::size_t>(at - copy.ids.begin());
        copy.sig[t] = merged->sig;
        copy.stats[t] = merged->stats;
        copy.meta[t] = total;
        metaE[t][fileIO::kMetaWaveCount] = std::to_string(total);
      }
      toPublish.push_back(cp);
      changesMade = true;
    }
  }
  logPackets(g, "local Packet: Post big local wc loop: ", local);
  logPackets(g, "cloud Packet: Post big local wc loop: ", cloudTypes);

  // 6. The improved cloud types go back (never in Tessary mode).
  if (!toPublish.empty() && !e.run.TESSARY) {
    Logger::Info("Publishing RC to cloud");
    post(e, toPublish, cloud.hashID, g, metaE, local);
    logPackets(g, "cloud Packet: Post publish: ", cloudTypes);
  }

  // 7.
  e.stamp->touch();

  // 8. Mature cloud types improve immature local types; every cloud type
  // of a local ID gives it its name and steps, and is not adopted.
  if (!cloudTypes.empty()) {
    for (std::size_t k = 0; k < metaE.size(); ++k) {
      auto& row = metaE[k];
      for (auto it = cloudTypes.begin(); it != cloudTypes.end();) {
        if (idText(*it) != row[fileIO::kMetaID]) {
          ++it;
          continue;
        }
        const Packet& cp = *it;
        row[fileIO::kMetaFriendlyName] = fileIO::InterToString(fileIO::packetValue(cp, "FriendlyName"));
        row[fileIO::kMetaTroubleshootingSteps] =
            fileIO::InterToString(fileIO::packetValue(cp, "TroubleshootingSteps"));
        const int64_t wL = fileIO::decimalValue(row[fileIO::kMetaWaveCount]).value_or(0);
        const int64_t wC = countOf(cp);
        if (wC >= kMature && wL < kMature) {
          auto merged = mergePair(copy.sig[k], copy.stats[k], wL, tableOf(cp, "Signature"), tableOf(cp, "Stats"), wC,
                                  g, row[fileIO::kMetaID]);
          if (merged) {
            // The count as after a step-5 merge, so the merge is not made
            // again at every synchronisation.
            const int32_t total = countSum(wL, wC);
            copy.sig[k] = std::move(merged->sig);
            copy.stats[k] = std::move(merged->stats);
            copy.meta[k] = total;
            row[fileIO::kMetaWaveCount] = std::to_string(total);
            changesMade = true;
          }
        }
        it = cloudTypes.erase(it);
      }
    }
    logPackets(g, "local Packet: Post merge and pop check: ", local);
    logPackets(g, "cloud Packet: Post merge and pop check: ", cloudTypes);
  }

  // 9. Cloud types the group lacks, while it has room.
  const auto limit = static_cast<std::size_t>(std::max(group.CLUSTER_LIMIT, 0));
  if (!cloudTypes.empty() && metaE.size() < limit) {
    for (const auto& cp : cloudTypes) {
      if (metaE.size() >= limit) break;
      metaE.push_back(adoptedRow(cp));
      copy.add(metaE.back()[fileIO::kMetaID], tableOf(cp, "Signature"), tableOf(cp, "Stats"),
               countSum(countOf(cp), 0));
    }
    logPackets(g, "local Packet: Post Found New Signals on Cloud: ", local);
    logPackets(g, "cloud Packet: Post Found New Signals on Cloud: ", cloudTypes);
    if (!e.run.TESSARY) post(e, cloudTypes, cloud.hashID, g, metaE, cloudTypes);
    changesMade = true;
  }

  // 10. New arrays and the store.
  if (!changesMade) return false;
  Logger::Info(g, "Writing new values to local\n");
  Logger::Info("sig:", tableText(copy.sig));
  Logger::Info("stats:", tableText(copy.stats));
  Logger::Info("meta:", tableText(copy.meta));
  Logger::Info("sigInfo:", tableText(copy.sigInfo));
  s.arrays = arraysOfCopy(copy, K, group.CLUSTER_LIMIT, std::move(s.arrays));
  s.numSigs = copy.numSigs();
  Logger::Info("lengths:", tableText(s.arrays.length));
  Logger::Info("changeMade happened");

  auto& a = s.arrays;
  const int n = a.length[Signature::E_RC_SINGATUREINFO_LEN];
  const bool skip = e.run.TESSARY;
  auto failed = [&](const char* what, const Support::Error& error) {
    Logger::ErrorLogger.Print("group " + g + ": " + what + ": " + error.text);
  };
  if (auto st = fileIO::UpdateMetaEInitial(a.meta, metaE, n, skip); !st) failed("the meta rows are not updated", st.error());
  if (auto st = fileIO::WriteSigGo(e.root, a.signature, a.signatureInfo, s.numSigs, K, s.RCGroupID, skip, metaE); !st)
    failed("the signatures are not saved", st.error());
  if (auto st = fileIO::WriteStatsGo(e.root, a.stats, s.numSigs, K, s.RCGroupID, skip, metaE); !st)
    failed("the statistics are not saved", st.error());
  if (auto st = fileIO::WriteMetaGo(e.root, metaE, s.RCGroupID, skip); !st) {
    failed("the meta rows are not saved", st.error());
  } else if (!skip) {
    if (auto gone = fileIO::RemoveUnlistedTypeFolders(e.root, s.RCGroupID, metaE); !gone)
      failed("a removed type's folder could not be removed", gone.error());
  }
  return true;
}

}  // namespace Analyra::rootcause
