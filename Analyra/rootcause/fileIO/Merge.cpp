/*
 * Matches locally learned types with cloud types by DTW distance and merges the pairs that count
 * as the same signal. UpdateAndCombinePackets unpacks both packet lists into parallel vectors,
 * lets SameSignal pair or renumber the types, and writes the result back to both lists.
 * CombineNewLocalToCloud works on packets directly: it pairs verified types by ID, merges their
 * data and takes over the cloud's texts. Parallel vectors are joined by index, so an entry must be
 * added to or removed from a whole set at once.
 */
#include "rootcause/fileIO/Merge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Logging_Core/Logger.h"
#include "rootcause/fileIO/Listing.h"

namespace Analyra::fileIO {

namespace merge {
namespace {

// The sum of two wave counts, negative ones taken as 0; it saturates, since
// counts from outside may be any 64-bit value.
int64_t countSum(int64_t a, int64_t b) {
  // With both counts at 0 or more, max - b below cannot overflow, which makes it a valid test for
  // whether a + b would.
  a = std::max<int64_t>(a, 0);
  b = std::max<int64_t>(b, 0);
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

}  // namespace
}  // namespace merge

// Fills the cost table row by row and keeps just two rows. A cell is the absolute difference of
// its two samples plus the cheapest of the cells above, to the left and diagonally before it. For
// {1, 3} against {1, 2, 3} the rows are 0, 1, 3 and 2, 1, 1, so the distance is 1.
float dtw(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<float> prev(m + 1, kPlainDtwBorder), cur(m + 1, kPlainDtwBorder);
  prev[0] = 0.0f;
  for (std::size_t i = 1; i <= n; ++i) {
    // After the first swap this row is the old start row with its 0 in front. Without the reset a
    // path could skip the first samples of `a` at no cost.
    cur[0] = kPlainDtwBorder;
    for (std::size_t j = 1; j <= m; ++j) {
      const float best = std::min({prev[j], cur[j - 1], prev[j - 1]});
      cur[j] = best + std::fabs(a[i - 1] - b[j - 1]);
    }
    std::swap(prev, cur);
  }
  // The swap has moved the finished row into prev. If one side is empty the result is the border
  // value, if both are empty it is 0.
  return prev[m];
}

void findMinSumIndex(const std::vector<FloatTable>& signatures, const FloatTable& newSig, int& minSumIndex,
                     std::vector<float>& bestDistance) {
  // A sum must lie below this start value to count. If none does, for example with no signatures,
  // minSumIndex and bestDistance keep what the caller put in them. On equal sums the first index
  // wins.
  float least = 2e29f;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    std::vector<float> dist;
    float sum = 0.0f;
    for (std::size_t c = 0; c < signatures[i].size(); ++c) {
      // A channel the new signature lacks costs the border value, which pushes that candidate back
      // in the ranking.
      const float d = c < newSig.size() ? dtw(signatures[i][c], newSig[c]) : kPlainDtwBorder;
      dist.push_back(d);
      sum += d;
    }
    if (sum < least) {
      least = sum;
      minSumIndex = static_cast<int>(i);
      for (std::size_t c = 0; c < bestDistance.size() && c < dist.size(); ++c) bestDistance[c] = dist[c];
    }
  }
}

FloatTable CombineStats(const FloatTable& stats1, const FloatTable& stats2, int64_t count1, int64_t count2) {
  // A side without waves has no weight, so the other side's table is returned whole. If neither
  // count is positive, stats2 is returned. Past these two lines both counts are positive and the
  // divisions are defined.
  if (count2 <= 0 && count1 > 0) return stats1;
  if (count1 <= 0) return stats2;
  FloatTable out;
  const std::size_t channels = std::min(stats1.size(), stats2.size());
  // The weights in float: an integer sum of counts from outside could overflow.
  const auto c1 = static_cast<float>(count1), c2 = static_cast<float>(count2);
  const float total = c1 + c2;
  for (std::size_t c = 0; c < channels; ++c) {
    if (stats1[c].size() < 2 || stats2[c].size() < 2) {
      // There is no pair of numbers to combine, so the second table's row stands as it is and the
      // channel positions are kept.
      out.push_back(stats2[c]);
      continue;
    }
    // Counts 4 and 12 with means 2 and 6 give (8 + 72) / 16 = 5.
    const float mean = (stats1[c][0] * c1 + stats2[c][0] * c2) / total;
    // Each variance is divided by its own count before the two are added. Deviations 2 and 6 with
    // counts 4 and 12 give 4 / 4 + 36 / 12 = 4, so the combined deviation is 2.
    const float q1 = stats1[c][1] * stats1[c][1] / c1;
    const float q2 = stats2[c][1] * stats2[c][1] / c2;
    const double sd = std::sqrt(static_cast<double>(q1) + static_cast<double>(q2));
    out.push_back({mean, static_cast<float>(sd)});
  }
  return out;
}

std::optional<FloatTable> mergeSignatures(const FloatTable& cloud, const FloatTable& local, int64_t nC, int64_t nL) {
  // Signatures are averaged sample by sample, so both need the same channels and lengths; the
  // callers treat none as "not merged".
  if (cloud.size() != local.size()) return std::nullopt;
  for (std::size_t c = 0; c < cloud.size(); ++c)
    if (cloud[c].size() != local[c].size()) return std::nullopt;
  if (nL <= 0 && nC > 0) return cloud;
  if (nC <= 0) return local;
  // Counts 3 and 1 turn samples 10 and 14 into (30 + 14) / 4 = 11.
  const auto wC = static_cast<float>(nC), wL = static_cast<float>(nL);
  const float total = wC + wL;
  FloatTable out = cloud;
  for (std::size_t c = 0; c < cloud.size(); ++c)
    for (std::size_t k = 0; k < cloud[c].size(); ++k) out[c][k] = (wC * cloud[c][k] + wL * local[c][k]) / total;
  return out;
}

// Takes the local types in order and offers each the nearest cloud type still unclaimed, so the
// order of the local list can decide who gets a match. The cloud vectors are taken by value
// because matched entries are erased from them. The result holds the local types first, matched or
// new, then the cloud types left over.
MatchResult SameSignal(std::vector<FloatTable> cloudSigs, const std::vector<FloatTable>& localSigs,
                       std::vector<FloatTable> cloudStats, const std::vector<FloatTable>& localStats,
                       std::vector<int64_t> cloudN, const std::vector<int64_t>& localN,
                       std::vector<int64_t> cloudIDs, const std::vector<int64_t>& localIDs,
                       const std::vector<int64_t>& knownIDs) {
  std::vector<int64_t> used = knownIDs;
  used.insert(used.end(), cloudIDs.begin(), cloudIDs.end());
  used.insert(used.end(), localIDs.begin(), localIDs.end());
  int64_t highest = 0;
  for (int64_t id : used) highest = std::max(highest, id);
  // A new type's ID, or none when every ID is in use (the type is then
  // left out, with a line).
  auto newID = [&]() -> std::optional<int64_t> {
    // `highest` and `used` start from the known, cloud and local IDs together and grow with each
    // ID given out. With 12 as the highest, two calls give 13 and 14. Once 9999 is reached, the
    // entries in `used` are what keeps the search from giving out the same gap twice.
    const auto id = nextTypeID(highest, used);
    if (id) {
      highest = std::max(highest, *id);
      used.push_back(*id);
    }
    return id;
  };
  MatchResult out;
  for (std::size_t i = 0; i < localSigs.size(); ++i) {
    const int64_t nL = i < localN.size() ? localN[i] : 0;
    if (!cloudSigs.empty()) {
      int best = 0;
      std::vector<float> dist(localSigs[i].size(), 0.0f);
      findMinSumIndex(cloudSigs, localSigs[i], best, dist);
      const auto b = static_cast<std::size_t>(best);
      const FloatTable& st = cloudStats[b];
      float maxZ = 0.0f, sumZ = 0.0f;
      for (std::size_t c = 0; c < st.size(); ++c) {
        const float d = c < dist.size() ? dist[c] : kPlainDtwBorder;
        // The z-score is the distance in deviations from the cloud type's mean distance. The tiny
        // summand keeps the division defined for a deviation of 0.
        const float z = st[c].size() < 2 ? kPlainDtwBorder : (d - st[c][0]) / (1e-14f + st[c][1]);
        maxZ = std::max(maxZ, z);
        sumZ += z;
      }
      // Without channels maxZ would stay 0 and pass as a perfect match, and the mean would divide
      // by 0.
      const bool haveChannels = !st.empty();
      const float meanZ = haveChannels ? sumZ / static_cast<float>(st.size()) : 0.0f;
      // Scores 2.5 and 2.9 match because both are under 3. Scores 6, 1 and -2 match through their
      // mean of about 1.67, while 6 and 4 fail with a mean of 5. One score of 7 or more rules the
      // pair out.
      const bool same = haveChannels && (maxZ < 3.0f || (maxZ < 7.0f && meanZ < 2.0f));
      if (same) {
        auto merged = mergeSignatures(cloudSigs[b], localSigs[i], cloudN[b], nL);
        if (!merged) {
          Logger::WarningLogger.Print("SameSignal: local type " + std::to_string(i < localIDs.size() ? localIDs[i] : 0) +
                                      " and cloud type " + std::to_string(cloudIDs[b]) +
                                      " have signatures of unequal lengths; not merged");
        } else {
          out.newSigs.push_back(std::move(*merged));
          // `st` refers into cloudStats, so this has to run before the erasures below.
          out.newStats.push_back(CombineStats(st, localStats[i], cloudN[b], nL));
          out.newIDs.push_back(cloudIDs[b]);
          out.newN.push_back(merge::countSum(cloudN[b], nL));
          const auto at = static_cast<std::ptrdiff_t>(b);
          // The four vectors lose the same index together. A cloud type thus takes in at most one
          // local type.
          cloudSigs.erase(cloudSigs.begin() + at);
          cloudStats.erase(cloudStats.begin() + at);
          cloudN.erase(cloudN.begin() + at);
          cloudIDs.erase(cloudIDs.begin() + at);
          continue;
        }
      }
    }
    // Reached when no cloud type is left, none is close enough, or the lengths differ. The local
    // type then gets a fresh ID in place of its own.
    const auto id = newID();
    if (!id) {
      Logger::ErrorLogger.Print("SameSignal: local type " + std::to_string(i < localIDs.size() ? localIDs[i] : 0) +
                                " left out: every type ID up to " + std::to_string(kMaxTypeID) + " is in use");
      continue;
    }
    out.newSigs.push_back(localSigs[i]);
    out.newStats.push_back(localStats[i]);
    out.newIDs.push_back(*id);
    out.newN.push_back(nL);
  }
  // Cloud types that no local type claimed are passed on unchanged.
  for (std::size_t j = 0; j < cloudSigs.size(); ++j) {
    out.newSigs.push_back(cloudSigs[j]);
    out.newStats.push_back(cloudStats[j]);
    out.newIDs.push_back(cloudIDs[j]);
    out.newN.push_back(cloudN[j]);
  }
  return out;
}

namespace merge {
namespace {

FloatTable tableOr(const Packet& p, const char* key) { return InterTo2DFloat(packetValue(p, key)).value_or({}); }

// The "0" in CloudVerified makes UpdateAndCombinePackets treat the type as unverified, and so
// match it again, on a later pass over this packet.
Packet newTypePacket(int64_t id, const FloatTable& sig, const FloatTable& stats, int64_t count) {
  return {{"ID", id},
          {"FriendlyName", "Type " + std::to_string(id)},
          {"TroubleshootingSteps", ""},
          {"WaveCount", count},
          {"CloudVerified", "0"},
          {"Signature", sig},
          {"Stats", stats},
          {"isignored", "0"},
          {"statsCoeff", "1.0"}};
}

}  // namespace
}  // namespace merge

CombineResult UpdateAndCombinePackets(PacketList cloudPacket, PacketList localPacket,
                                      std::vector<int64_t>& sendToCloudIDs) {
  std::vector<int64_t> verified;
  std::vector<FloatTable> lSigs, lStats, cSigs, cStats;
  std::vector<int64_t> lIDs, lN, cIDs, cN, known;
  for (const auto& p : localPacket) {
    const int64_t id = InterToInt(packetValue(p, "ID"));
    // Recorded before the verified types are set aside, so that a new ID cannot collide with
    // theirs either.
    known.push_back(id);
    if (InterToString(packetValue(p, "CloudVerified")) == "1") {
      verified.push_back(id);
      continue;
    }
    lSigs.push_back(merge::tableOr(p, "Signature"));
    lStats.push_back(merge::tableOr(p, "Stats"));
    lIDs.push_back(id);
    lN.push_back(InterToInt(packetValue(p, "WaveCount")));
  }
  for (const auto& p : cloudPacket) {
    const int64_t id = InterToInt(packetValue(p, "ID"));
    known.push_back(id);
    // A type already verified locally takes no part in the matching; its cloud packet stays in the
    // list as it came.
    if (std::find(verified.begin(), verified.end(), id) != verified.end()) continue;
    cSigs.push_back(merge::tableOr(p, "Signature"));
    cStats.push_back(merge::tableOr(p, "Stats"));
    cIDs.push_back(id);
    cN.push_back(InterToInt(packetValue(p, "WaveCount")));
  }
  MatchResult m = SameSignal(cSigs, lSigs, cStats, lStats, cN, lN, cIDs, lIDs, known);

  CombineResult out;
  // IDs absent from the cloud candidates are the ones SameSignal gave out. They keep the order of
  // the local types, which CombineNewLocalToCloud relies on when it uses them up one by one.
  for (int64_t id : m.newIDs)
    if (std::find(cIDs.begin(), cIDs.end(), id) == cIDs.end()) out.newLocalIDs.push_back(id);
  // The unverified packets are replaced by the results appended below. This must happen before the
  // loop, because the fresh packets carry "0" as well and would be removed with the old ones.
  std::erase_if(localPacket, [](const Packet& p) { return InterToInt(packetValue(p, "CloudVerified")) == 0; });
  for (std::size_t l = 0; l < m.newIDs.size(); ++l) {
    const int64_t id = m.newIDs[l];
    Packet fresh = merge::newTypePacket(id, m.newSigs[l], m.newStats[l], m.newN[l]);
    auto it = std::find_if(cloudPacket.begin(), cloudPacket.end(),
                           [&](const Packet& p) { return InterToInt(packetValue(p, "ID")) == id; });
    // Only the three learned values of an existing cloud packet are overwritten, so its name,
    // steps and other fields survive.
    if (it != cloudPacket.end()) {
      (*it)["WaveCount"] = m.newN[l];
      (*it)["Signature"] = m.newSigs[l];
      (*it)["Stats"] = m.newStats[l];
    } else {
      // Copied here, because the same packet is moved into the local list a few lines on.
      cloudPacket.push_back(fresh);
    }
    sendToCloudIDs.push_back(id);
    localPacket.push_back(std::move(fresh));
  }
  out.cloud = std::move(cloudPacket);
  out.local = std::move(localPacket);
  out.cloudCandidateIDs = std::move(cIDs);
  return out;
}

void CombineNewLocalToCloud(PacketList& cloud, PacketList& local, MetaE& metaE,
                            const std::vector<int64_t>& newLocalIDs, std::vector<int64_t>& sendToCloudIDs,
                            bool disabled) {
  if (disabled) return;
  std::size_t nextNew = 0;
  const std::size_t count = local.size();
  for (std::size_t i = 0; i < count; ++i) {
    Packet& lp = local[i];
    const std::string id = InterToString(packetValue(lp, "ID"));
    if (InterToString(packetValue(lp, "CloudVerified")) != "1") {
      cloud.push_back(lp);
      sendToCloudIDs.push_back(InterToInt(packetValue(lp, "ID")));
      if (nextNew < newLocalIDs.size()) lp["ID"] = newLocalIDs[nextNew++];
      continue;
    }
    // Searched anew for each local packet: the push_back above may move the cloud packets in
    // memory, so a reference to one must not outlive its pass.
    auto it = std::find_if(cloud.begin(), cloud.end(),
                           [&](const Packet& p) { return InterToString(packetValue(p, "ID")) == id; });
    if (it == cloud.end()) continue;
    Packet& cp = *it;
    const int64_t cWC = InterToInt(packetValue(cp, "WaveCount"));
    const int64_t lWC = InterToInt(packetValue(lp, "WaveCount"));
    // Cloud 5 and local 12 merge to 17 on both sides; cloud 5 with local 25, or cloud 12 with
    // local 5, stay as they are. Equal counts after a merge also keep an unchanged pair from being
    // merged a second time.
    if (cWC < lWC && lWC < 20) {
      const FloatTable cSig = merge::tableOr(cp, "Signature"), lSig = merge::tableOr(lp, "Signature");
      auto merged = mergeSignatures(cSig, lSig, cWC, lWC);
      if (!merged) {
        Logger::WarningLogger.Print("CombineNewLocalToCloud: type " + id +
                                    " has signatures of unequal lengths locally and in the cloud; not merged");
      } else {
        // Computed before the loop below overwrites both packets, since it reads the old
        // statistics of each.
        const FloatTable stats = CombineStats(merge::tableOr(cp, "Stats"), merge::tableOr(lp, "Stats"), cWC, lWC);
        for (Packet* p : {&lp, &cp}) {
          (*p)["Signature"] = *merged;
          (*p)["Stats"] = stats;
          (*p)["WaveCount"] = merge::countSum(cWC, lWC);
        }
        sendToCloudIDs.push_back(InterToInt(packetValue(lp, "ID")));
      }
    }
    // Texts go from the cloud to the local side, whether or not the data was merged. A cloud value
    // that is missing or no string leaves the local text alone.
    for (auto [key, column] : {std::pair{"FriendlyName", kMetaFriendlyName}, {"TroubleshootingSteps", kMetaTroubleshootingSteps}}) {
      const auto& cv = packetValue(cp, key);
      if (cv.is_string() && cv != packetValue(lp, key)) {
        lp[key] = cv;
        // Row i + 1 of metaE is taken for local[i], so both must run in the same order with one
        // extra row at the front of metaE. A missing or short row is passed over.
        if (i + 1 < metaE.size() && metaE[i + 1].size() > column) metaE[i + 1][column] = cv.get<std::string>();
      }
    }
  }
}

}  // namespace Analyra::fileIO
