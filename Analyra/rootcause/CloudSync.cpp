#include "rootcause/CloudSync.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/CloudPost.h"
#include "rootcause/CloudTypes.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/TableCopy.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra::rootcause {

namespace cloud_sync {
namespace {

using fileIO::FloatTable;
using fileIO::MetaE;
using fileIO::Packet;
using fileIO::PacketList;

// A type is mature from this many waves on.
constexpr int64_t kMature = 20;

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

// What one synchronisation works on, from its fetch to its store.
struct Sync {
  Sync(PreparedGroup& prepared, const EngineContext& engine, std::stop_token token)
      : group(prepared),
        e(engine),
        stop(std::move(token)),
        g(std::to_string(prepared.state.RCGroupID)),
        K(prepared.state.numChannels) {}

  PreparedGroup& group;
  const EngineContext& e;
  std::stop_token stop;
  std::string g;  // the group ID in decimal
  int K = 0;      // channels
  CloudListing cloud;
  PacketList cloudTypes;  // the usable cloud types, used up by the merges and the adoption
  TableCopy copy;
  PacketList local;
  bool changesMade = false;

  MetaE& metaE() { return group.state.metaExternal; }
};

// The post of `packets` (never in Tessary mode), marking what the service
// took in `marked`.
void post(Sync& s, const PacketList& packets, PacketList& marked) {
  auto posted = postAndMark(*s.e.cloud, packets, s.cloud.hashID, s.g, s.metaE(), marked, s.stop);
  if (!posted)
    Logger::ErrorLogger.Print("group " + s.g + ": the sent types are not marked: " + posted.error().text);
  else if (!posted.value().ok)
    Logger::WarningLogger.Print("group " + s.g + ": the cloud did not take the types sent; they stay unverified");
}

// 1., 2. The cloud's types, sorted.
void fetchCloudTypes(Sync& s) {
  s.cloud = s.e.cloud->GetAllRC(s.g, s.stop);
  logPackets(s.g, "RC from Cloud: ", s.cloud.packets);
  fileIO::ReorderPacketByID(s.cloud.packets);
  logPackets(s.g, "Reorder Cloud: ", s.cloud.packets);
}

// The types the arrays hold that have a meta row (a training run has none
// until its Normal type is saved).
int typesWithRows(Sync& s) {
  const auto& a = s.group.state.arrays;
  const int arrayTypes = a.length[Signature::E_RC_SINGATUREINFO_LEN];
  return std::clamp<int>(std::min<int>(arrayTypes, static_cast<int>(s.metaE().size())), 0,
                         static_cast<int>(a.meta.size()));
}

// A training run only looks: its tables hold no type yet, and an adopted
// one would take Normal's place.
void lookOnly(Sync& s) {
  const auto& a = s.group.state.arrays;
  if (auto local = fileIO::CreateLocalPacket(a.signature, a.signatureInfo, a.stats, s.metaE(), typesWithRows(s), s.K))
    logPackets(s.g, "local Packet: ", local.value());
  if (s.cloud.ok) Logger::Info(s.g, "training run: the cloud's types are not merged into the group's model");
}

// 3. The copy and the local packets, from the live arrays. False (logged)
// when they cannot be had.
bool takeLocalTypes(Sync& s) {
  auto& st = s.group.state;
  const int arrayTypes = st.arrays.length[Signature::E_RC_SINGATUREINFO_LEN];
  const int types = typesWithRows(s);
  if (arrayTypes != static_cast<int>(s.metaE().size())) {
    Logger::WarningLogger.Print("group " + s.g + ": " + std::to_string(arrayTypes) + " types in the arrays and " +
                                std::to_string(s.metaE().size()) + " meta rows; the first " + std::to_string(types) +
                                " are synchronised");
    s.metaE().resize(static_cast<std::size_t>(types));
  }
  if (auto done = fileIO::UpdateMetaEInitial(st.arrays.meta, s.metaE(), types, false); !done) {
    Logger::ErrorLogger.Print("group " + s.g + ": the model is not synchronised: " + done.error().text);
    return false;
  }
  s.copy = copyOfArrays(st.arrays, types, s.K, metaIDs(s.metaE()));
  auto made = fileIO::CreateLocalPacket(st.arrays.signature, st.arrays.signatureInfo, st.arrays.stats, s.metaE(),
                                        types, s.K);
  if (!made) {
    Logger::ErrorLogger.Print("group " + s.g + ": the model is not synchronised: " + made.error().text);
    return false;
  }
  s.local = std::move(made.value());
  logPackets(s.g, "local Packet: ", s.local);
  // Only cloud types that may enter the arrays are merged or adopted; the
  // whole listing counts for what the cloud still lists.
  if (s.cloud.ok) s.cloudTypes = usableCloudTypes(s.cloud.packets, s.K, st.RCGroupID);
  return true;
}

// 4. Verified types the cloud no longer lists go, with their rows.
void dropUnlistedTypes(Sync& s) {
  if (!s.cloud.ok) return;
  const int gid = s.group.state.RCGroupID;
  auto removed = fileIO::CheckForDelete(s.e.root, s.local, listedTypes(s.cloud, gid), s.metaE(), s.g, s.e.run.DISABLED);
  if (!removed)
    Logger::ErrorLogger.Print("group " + s.g + ": a type the cloud dropped could not be removed: " +
                              removed.error().text);
  if (keepListedRows(s.copy, metaIDs(s.metaE())) > 0) s.changesMade = true;
  logPackets(s.g, "local Packet: Post Check for Delete: ", s.local);
  logPackets(s.g, "cloud Packet: Post Check for Delete: ", s.cloudTypes);
}

// 5. Mature local types improve immature cloud types of their ID: both
// become the merge. Returns the improved cloud types.
PacketList improveCloudTypes(Sync& s) {
  PacketList improved;
  for (auto& lp : s.local) {
    const int64_t wL = countOf(lp);
    if (wL < kMature) continue;
    for (auto& cp : s.cloudTypes) {
      const int64_t wC = countOf(cp);
      if (fileIO::packetId(cp) != fileIO::packetId(lp) || wC >= kMature) continue;
      auto merged = mergePair(tableOf(lp, "Signature"), tableOf(lp, "Stats"), wL, tableOf(cp, "Signature"),
                              tableOf(cp, "Stats"), wC, s.g, idText(lp));
      if (!merged) continue;
      const int32_t total = countSum(wL, wC);
      for (Packet* p : {&lp, &cp}) {
        (*p)["Signature"] = merged->sig;
        (*p)["Stats"] = merged->stats;
        (*p)["WaveCount"] = total;
      }
      // The local type is the merge too.
      const auto at = std::find(s.copy.ids.begin(), s.copy.ids.end(), idText(lp));
      if (at != s.copy.ids.end()) {
        const auto t = static_cast<std::size_t>(at - s.copy.ids.begin());
        s.copy.sig[t] = merged->sig;
        s.copy.stats[t] = merged->stats;
        s.copy.meta[t] = total;
        s.metaE()[t][fileIO::kMetaWaveCount] = std::to_string(total);
      }
      improved.push_back(cp);
      s.changesMade = true;
    }
  }
  logPackets(s.g, "local Packet: Post big local wc loop: ", s.local);
  logPackets(s.g, "cloud Packet: Post big local wc loop: ", s.cloudTypes);
  return improved;
}

// 6. The improved cloud types go back (never in Tessary mode).
void publishImproved(Sync& s, const PacketList& improved) {
  if (improved.empty() || s.e.run.TESSARY) return;
  Logger::Info("Publishing RC to cloud");
  post(s, improved, s.local);
  logPackets(s.g, "cloud Packet: Post publish: ", s.cloudTypes);
}

// 8. Mature cloud types improve immature local types; every cloud type of a
// local ID gives it its name and steps, and is not adopted.
void improveLocalTypes(Sync& s) {
  if (s.cloudTypes.empty()) return;
  MetaE& metaE = s.metaE();
  for (std::size_t k = 0; k < metaE.size(); ++k) {
    auto& row = metaE[k];
    for (auto it = s.cloudTypes.begin(); it != s.cloudTypes.end();) {
      if (idText(*it) != row[fileIO::kMetaID]) {
        ++it;
        continue;
      }
      const Packet& cp = *it;
      row[fileIO::kMetaFriendlyName] = fileIO::InterToString(fileIO::packetValue(cp, "FriendlyName"));
      row[fileIO::kMetaTroubleshootingSteps] = fileIO::InterToString(fileIO::packetValue(cp, "TroubleshootingSteps"));
      const int64_t wL = fileIO::decimalValue(row[fileIO::kMetaWaveCount]).value_or(0);
      const int64_t wC = countOf(cp);
      if (wC >= kMature && wL < kMature) {
        auto merged = mergePair(s.copy.sig[k], s.copy.stats[k], wL, tableOf(cp, "Signature"), tableOf(cp, "Stats"),
                                wC, s.g, row[fileIO::kMetaID]);
        if (merged) {
          // The count as after a step-5 merge, so the merge is not made
          // again at every synchronisation.
          const int32_t total = countSum(wL, wC);
          s.copy.sig[k] = std::move(merged->sig);
          s.copy.stats[k] = std::move(merged->stats);
          s.copy.meta[k] = total;
          row[fileIO::kMetaWaveCount] = std::to_string(total);
          s.changesMade = true;
        }
      }
      it = s.cloudTypes.erase(it);
    }
  }
  logPackets(s.g, "local Packet: Post merge and pop check: ", s.local);
  logPackets(s.g, "cloud Packet: Post merge and pop check: ", s.cloudTypes);
}

// 9. Cloud types the group lacks, while it has room; outside Tessary mode
// all of them go back.
void adoptCloudTypes(Sync& s) {
  const auto limit = static_cast<std::size_t>(std::max(s.group.CLUSTER_LIMIT, 0));
  MetaE& metaE = s.metaE();
  if (s.cloudTypes.empty() || metaE.size() >= limit) return;
  for (const auto& cp : s.cloudTypes) {
    if (metaE.size() >= limit) break;
    metaE.push_back(adoptedRow(cp));
    s.copy.add(metaE.back()[fileIO::kMetaID], tableOf(cp, "Signature"), tableOf(cp, "Stats"), countSum(countOf(cp), 0));
  }
  logPackets(s.g, "local Packet: Post Found New Signals on Cloud: ", s.local);
  logPackets(s.g, "cloud Packet: Post Found New Signals on Cloud: ", s.cloudTypes);
  if (!s.e.run.TESSARY) post(s, s.cloudTypes, s.cloudTypes);
  s.changesMade = true;
}

// 10. New arrays from the copy, and the store (not in Tessary mode), the
// folders of types no meta row names any more removed.
void storeChanges(Sync& s) {
  auto& st = s.group.state;
  Logger::Info(s.g, "Writing new values to local\n");
  Logger::Info("sig:", tableText(s.copy.sig));
  Logger::Info("stats:", tableText(s.copy.stats));
  Logger::Info("meta:", tableText(s.copy.meta));
  Logger::Info("sigInfo:", tableText(s.copy.sigInfo));
  st.arrays = arraysOfCopy(s.copy, s.K, s.group.CLUSTER_LIMIT, std::move(st.arrays));
  st.numSigs = s.copy.numSigs();
  Logger::Info("lengths:", tableText(st.arrays.length));
  Logger::Info("changeMade happened");

  auto& a = st.arrays;
  const int n = a.length[Signature::E_RC_SINGATUREINFO_LEN];
  const bool skip = s.e.run.TESSARY;
  const std::filesystem::path& root = s.e.root;
  auto failed = [&](const char* what, const Support::Error& error) {
    Logger::ErrorLogger.Print("group " + s.g + ": " + what + ": " + error.text);
  };
  MetaE& metaE = s.metaE();
  if (auto done = fileIO::UpdateMetaEInitial(a.meta, metaE, n, skip); !done)
    failed("the meta rows are not updated", done.error());
  if (auto done = fileIO::WriteSigGo(root, a.signature, a.signatureInfo, st.numSigs, s.K, st.RCGroupID, skip, metaE);
      !done)
    failed("the signatures are not saved", done.error());
  if (auto done = fileIO::WriteStatsGo(root, a.stats, st.numSigs, s.K, st.RCGroupID, skip, metaE); !done)
    failed("the statistics are not saved", done.error());
  if (auto done = fileIO::WriteMetaGo(root, metaE, st.RCGroupID, skip); !done) {
    failed("the meta rows are not saved", done.error());
  } else if (!skip) {
    if (auto gone = fileIO::RemoveUnlistedTypeFolders(root, st.RCGroupID, metaE); !gone)
      failed("a removed type's folder could not be removed", gone.error());
  }
}

}  // namespace
}  // namespace cloud_sync

std::optional<fileIO::FloatTable> weightedMerge(const fileIO::FloatTable& local, const fileIO::FloatTable& cloud,
                                                int64_t wL, int64_t wC) {
  auto merged = fileIO::mergeSignatures(cloud, local, wC, wL);
  if (!merged || !cloud_sync::finite(*merged)) return std::nullopt;
  return merged;
}

bool syncGroupModel(PreparedGroup& group, const EngineContext& e, std::stop_token stop) {
  cloud_sync::Sync s(group, e, std::move(stop));
  cloud_sync::fetchCloudTypes(s);
  if (e.train) {
    cloud_sync::lookOnly(s);
    e.stamp->touch();
    return false;
  }
  if (!cloud_sync::takeLocalTypes(s)) {
    e.stamp->touch();
    return false;
  }
  cloud_sync::dropUnlistedTypes(s);
  cloud_sync::publishImproved(s, cloud_sync::improveCloudTypes(s));
  e.stamp->touch();  // 7.
  cloud_sync::improveLocalTypes(s);
  cloud_sync::adoptCloudTypes(s);
  if (!s.changesMade) return false;
  cloud_sync::storeChanges(s);
  return true;
}

}  // namespace Analyra::rootcause
