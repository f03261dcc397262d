/*
 * Brings each enabled group's stored types in line with the cloud's list. Per group the pull
 * fetches the list, loads the local model, drops types the cloud no longer lists, and then either
 * takes the cloud's types over or merges them one by one, optionally posting the result. The model
 * is held in memory until the group passes the limit check, and folders of dropped types go last,
 * so a refused group keeps its files. The groups run one after another with a wait between them,
 * and s.config and s.sleeper must be set.
 */
#include "rootcause/federated/Pull.h"

#include <algorithm>
#include <limits>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/CloudPost.h"
#include "rootcause/CloudTypes.h"
#include "rootcause/federated/LocalModel.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Packets.h"

namespace Analyra::federated {

namespace pull {
namespace {

using fileIO::Packet;
using fileIO::PacketList;
using fileIO::packetValue;

void logPair(const std::string& gid, const std::string& what, const PacketList& local, const PacketList& cloud) {
  Logger::Info(gid, "TSY PULL: local packet: " + what + ": ", packetsText(local), "\n");
  Logger::Info(gid, "TSY PULL: cloud packet: " + what + ": ", packetsText(cloud), "\n");
}

int64_t idOf(const Packet& p) { return fileIO::InterToInt(packetValue(p, "ID")); }

// A value that is not a table comes back as an empty table, not as an error.
fileIO::FloatTable tableOf(const Packet& p, const char* key) {
  return fileIO::InterTo2DFloat(packetValue(p, key)).value_or({});
}


bool tooMany(const PacketList& packets, const LocalModel& m) {
  // L counts Normal, which has no packet in these lists. With L 10, nine packets pass and ten are
  // refused.
  if (static_cast<int>(packets.size()) <= m.L - 1) return false;
  Logger::ErrorLogger.Print("TSY PULL: group " + m.groupID + " refused: " + std::to_string(packets.size()) +
                            " types where the cluster limit of " + std::to_string(m.L) + " leaves room for " +
                            std::to_string(m.L - 1) + "; nothing is written for it");
  return true;
}

// The folders of the types the cloud no longer lists, once the group's
// model is decided on.
Support::Status removeFolders(const PullSettings& s, const LocalModel& m, const std::vector<std::string>& dropped) {
  // Ends at the first folder that cannot be deleted, leaving the ones after it in place.
  for (const auto& id : dropped)
    if (auto st = fileIO::LocalRCFileDelete(s.root, m.groupID, id); !st) return st;
  return {};
}

// Writes `packets` as the group's model. False (logged) when the packets
// cannot make the model; an error when the store cannot be written.
Support::Result<bool> writeGroup(const PullSettings& s, LocalModel& m, const PacketList& packets) {
  // Works on the arrays and meta rows inside m, so after a refusal m should not be used as the
  // group's model any more; the disk has not been touched at this point.
  if (auto st = fileIO::PacektToPointers(packets, m.model.arrays, m.model.metaE, m.K, s.DISABLED); !st) {
    Logger::ErrorLogger.Print("TSY PULL: group " + m.groupID + " refused: " + st.error().text);
    return false;
  }
  // One is added for Normal: five packets are written as six types.
  if (auto st = writeLocalModel(s.root, m, static_cast<int>(packets.size()) + 1); !st) return st.error();
  return true;
}

// On an equal ID the cloud's packet wins and the local one is ignored; a local type without a
// cloud packet is appended. The result is built up in cloud, while local stays as it was.
void replaceFromCloud(PacketList& cloud, const PacketList& local) {
  for (const auto& p : local) {
    const int64_t id = idOf(p);
    if (std::none_of(cloud.begin(), cloud.end(), [&](const Packet& c) { return idOf(c) == id; })) cloud.push_back(p);
  }
}

// The type-by-type merge of the cloud's types into the local ones. True
// when something changed.
bool mergeFromCloud(PacketList& local, PacketList& cloud, fileIO::MetaE& metaE, int L, const std::string& gid) {
  // Has to be taken before the loop, which erases every matched type from cloud. What is left
  // there afterwards is known to the cloud alone.
  bool changes = cloud.size() < local.size();
  for (auto& A : local) {
    const int64_t wA = fileIO::InterToInt(packetValue(A, "WaveCount"));
    const int64_t id = idOf(A);
    for (auto it = cloud.begin(); it != cloud.end();) {
      if (idOf(*it) != id) {
        ++it;
        continue;
      }
      Packet& B = *it;
      const int64_t wB = fileIO::InterToInt(packetValue(B, "WaveCount"));
      // A pair stays unmerged when both counts are below 20, or when the cloud has at least 20 and
      // the local type more than 20. So 5 and 8 are left, as are 25 and 30, while a local 12 with
      // a cloud 30 is merged to 42.
      const bool leave = (wA < 20 && wB < 20) || (wB >= 20 && wA > 20);
      bool merged = false;
      int64_t count = wA;
      if (!leave) {
        auto sig = fileIO::mergeSignatures(tableOf(B, "Signature"), tableOf(A, "Signature"), wB, wA);
        if (!sig) {
          Logger::WarningLogger.Print("TSY PULL: group " + gid + ": type " + std::to_string(id) +
                                      " has signatures of unequal lengths here and in the cloud; both kept, not merged");
        } else {
          // The two merge functions take their sides in opposite order: the cloud first for
          // signatures, the local type first for stats. Each count must stay with its own table,
          // or the weights are swapped.
          const auto stats = fileIO::CombineStats(tableOf(A, "Stats"), tableOf(B, "Stats"), wA, wB);
          const int64_t sum = std::max<int64_t>(wA, 0) + std::max<int64_t>(wB, 0);
          // Negative counts add nothing, and the sum is made in 64 bits and then capped: 12 and
          // 2147483640 give 2147483652, stored as 2147483647.
          count = std::min<int64_t>(sum, std::numeric_limits<int32_t>::max());
          for (Packet* p : {&A, &B}) {
            (*p)["Signature"] = *sig;
            (*p)["Stats"] = stats;
            (*p)["WaveCount"] = count;
          }
          merged = true;
          changes = true;
        }
      }
      // Names and steps are the cloud's; a changed one is a change to keep.
      for (const char* key : {"FriendlyName", "TroubleshootingSteps"}) {
        // Compared before the assignment below, which would make the two equal. This runs for
        // unmerged pairs too, so a renamed type is saved even when its waves are left alone.
        if (packetValue(A, key) != packetValue(B, key)) changes = true;
        A[key] = packetValue(B, key);
      }
      for (auto& row : metaE) {
        // Rows too short for the columns used below are skipped, which keeps the indexing in
        // range.
        if (row.size() < fileIO::kMetaColumns || fileIO::decimalValue(row[fileIO::kMetaID]).value_or(0) != id) continue;
        row[fileIO::kMetaFriendlyName] = fileIO::InterToString(packetValue(B, "FriendlyName"));
        row[fileIO::kMetaTroubleshootingSteps] = fileIO::InterToString(packetValue(B, "TroubleshootingSteps"));
        // An unmerged type keeps its local count here, not the cloud's, because its signature and
        // stats are still the local ones.
        row[fileIO::kMetaWaveCount] = std::to_string(merged ? count : wA);
      }
      it = cloud.erase(it);
    }
  }
  // Cloud-only types, as far as the arrays hold them (Normal included).
  if (!cloud.empty() && static_cast<int>(local.size() + cloud.size()) < L) {
    // The cloud's new types are taken all together or not at all. With L 10 and seven local types,
    // two new ones fit (9 is below 10), but three are all left out and do not count as a change.
    for (auto p : cloud) {
      p["CloudVerified"] = "1";
      local.push_back(std::move(p));
    }
    changes = true;
  }
  return changes;
}

}  // namespace
}  // namespace pull

// IfPostToCloud matters only together with IfMerge; the replacing mode never posts. A group that
// cannot be loaded or is refused is logged and passed over, whereas a missing list or a failed
// write ends the whole pull, with earlier groups already written.
Support::Status TessaryPullFromCloud(bool IfMerge, bool IfPostToCloud, Client& cloud, const PullSettings& s) {
  std::string notTaken;  // the groups whose post failed
  for (const auto& entry : s.config->Health_groups) {
    if (!entry.RootCause.Enabled) continue;
    const std::string gid = std::to_string(entry.GroupID);
    CloudListing listing = cloud.GetAllRC(gid);
    if (!listing.ok) {
      // A disabled client also answers without a list, so this must be told apart first: it ends
      // the pull as a success, any other missing list as an error.
      if (cloud.DISABLED()) {
        Logger::WarningLogger.Print("TSY PULL: the cloud is off; nothing is pulled");
        return {};
      }
      return Support::Error::failure("TSY PULL: group " + gid + ": no list came from the cloud; the pull ends here");
    }
    auto loaded = loadLocalModel(s.root, entry, *s.config);
    if (!loaded) {
      Logger::ErrorLogger.Print("TSY PULL: group " + gid + " skipped: " + loaded.error().text);
      // A skipped group waits as well, so the next list request is spaced like the others.
      s.sleeper->sleep_for(kPullGroupWait);
      continue;
    }
    LocalModel& m = loaded.value();
    fileIO::PacketList& local = m.packets;
    // Filters the packets but not listing.ptid, from which the drop below takes its IDs. A type
    // that is listed but has no usable packet is therefore not mistaken for one deleted in the
    // cloud.
    fileIO::PacketList cloudPackets = rootcause::usableCloudTypes(listing.packets, m.K, m.gid);
    pull::logPair(gid, "after creation", local, cloudPackets);

    // Dropped here, removed from the disk once the group is not refused.
    auto dropped = fileIO::DropUnlistedTypes(local, listedIDs(listing.ptid, entry.GroupID), m.model.metaE, s.DISABLED);
    if (!dropped) return dropped.error();
    Logger::Info(gid, "TSY PULL: local packet: after checkForDelete: ", packetsText(local), "\n");
    Logger::Info(gid, "TSY PULL: cloud packet: after CheckForDelete: ", packetsText(cloudPackets), "\n");

    if (!IfMerge) {
      pull::replaceFromCloud(cloudPackets, local);
      pull::logPair(gid, "after duplicate loop", local, cloudPackets);
      // Local types were appended behind the cloud's, so the list is put in order again before it
      // is written.
      fileIO::ReorderPacketByID(cloudPackets);
      pull::logPair(gid, "after Reorder by ID", local, cloudPackets);
      if (!pull::tooMany(cloudPackets, m)) {
        auto written = pull::writeGroup(s, m, cloudPackets);
        if (!written) return written.error();
        // A refused group returns false here and keeps its folders, as its old model is still the
        // one on disk.
        if (written.value()) {
          if (auto st = pull::removeFolders(s, m, dropped.value()); !st) return st;
        }
        pull::logPair(gid, "after packetToPointer", local, cloudPackets);
      }
    } else {
      // Changes local and the meta rows in place and uses up cloudPackets, so local alone is the
      // result from here on.
      const bool changes = pull::mergeFromCloud(local, cloudPackets, m.model.metaE, m.L, gid);
      fileIO::ReorderPacketByID(local);
      if (!pull::tooMany(local, m)) {
        bool refused = false;
        if (changes) {
          if (IfPostToCloud) {
            Logger::Info("Publishing RC to cloud");
            // local is also handed over as the last argument, so the packets to post are a
            // separate copy that changes to local cannot reach.
            const fileIO::PacketList copies = local;
            auto posted = rootcause::postAndMark(cloud, copies, listing.hashID, gid, m.model.metaE, local);
            if (!posted) return posted.error();
            // A post that was not taken does not hold back the write below: the merged model is
            // still saved, and the group's ID is kept for the error at the end. An error result,
            // in contrast, ends the pull at once.
            if (!posted.value().ok) {
              Logger::ErrorLogger.Print("TSY PULL: group " + gid + ": the post failed; its types stay unverified");
              notTaken += (notTaken.empty() ? "" : ", ") + gid;
            }
          }
          auto written = pull::writeGroup(s, m, local);
          if (!written) return written.error();
          refused = !written.value();
        }
        // Also reached when nothing changed and nothing was written; the dropped types' folders
        // are removed then too.
        if (!refused) {
          if (auto st = pull::removeFolders(s, m, dropped.value()); !st) return st;
        }
      }
    }
    s.sleeper->sleep_for(kPullGroupWait);
  }
  // Reported after the loop so that one failed post does not keep the remaining groups from being
  // pulled. Failures of groups 3 and 7 are named as "3, 7".
  if (!notTaken.empty())
    return Support::Error::failure("TSY PULL: the cloud did not take the posted types of group " + notTaken +
                                   "; they stay unverified");
  return {};
}

}  // namespace Analyra::federated
