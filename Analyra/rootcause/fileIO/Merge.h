#pragma once
// Matching local root-cause types to the cloud's and merging them: a plain
// DTW distance, the closest cloud signature, the same-type test, the
// pooling of statistics and the two merges of packet lists. All in 32-bit
// floats.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/PacketValues.h"

namespace Analyra::fileIO {

// The border of the plain DTW table.
inline constexpr float kPlainDtwBorder = 1e19f;

// Plain DTW (no band, no time axis), cost |a - b|: 1e19 against an empty
// series, 0 when both are empty. Not the signature library's distance.
float dtw(std::span<const float> a, std::span<const float> b);

// The index of the signature with the least sum of per-channel distances
// to `newSig` (ties keep the earlier one) and those distances. Both stay as
// they were when no sum is below 2e29.
void findMinSumIndex(const std::vector<FloatTable>& signatures, const FloatTable& newSig, int& minSumIndex,
                     std::vector<float>& bestDistance);

// Per channel: mean = (m1 c1 + m2 c2) / (c1 + c2), sd = sqrt(sd1²/c1 +
// sd2²/c2) (the form stored files and the cloud use). A side with a count
// of 0 (or less) gives the other side's table unchanged; both 0 gives
// stats2.
FloatTable CombineStats(const FloatTable& stats1, const FloatTable& stats2, int64_t count1, int64_t count2);

// The wave-count weighted mean of two signatures; none when their rows
// differ in length (they are not merged then). A zero count takes the
// other side unchanged; both zero take `local`.
std::optional<FloatTable> mergeSignatures(const FloatTable& cloud, const FloatTable& local, int64_t nC, int64_t nL);

struct MatchResult {
  std::vector<FloatTable> newSigs, newStats;
  std::vector<int64_t> newIDs, newN;
};

// Each local type merges into its closest remaining cloud candidate when
// that one's z-scores say the same type (max z < 3, or max z < 7 with mean
// z < 2), else becomes a new type numbered upward from the largest of 0,
// `knownIDs` (IDs in use beside the candidates), the cloud and the local
// IDs, plus 1; past kMaxTypeID the smallest ID in use nowhere is taken
// (nextTypeID), and a type for which no ID is left is logged and left out.
// Unmerged cloud candidates follow. A pair of unequal signature lengths is
// logged and the local type counts as not the same.
MatchResult SameSignal(std::vector<FloatTable> cloudSigs, const std::vector<FloatTable>& localSigs,
                       std::vector<FloatTable> cloudStats, const std::vector<FloatTable>& localStats,
                       std::vector<int64_t> cloudN, const std::vector<int64_t>& localN,
                       std::vector<int64_t> cloudIDs, const std::vector<int64_t>& localIDs,
                       const std::vector<int64_t>& knownIDs = {});

struct CombineResult {
  PacketList cloud, local;
  std::vector<int64_t> newLocalIDs, cloudCandidateIDs;
};

// Matches the unverified local packets against the cloud packets not
// verified locally (SameSignal) and rebuilds both lists: every result
// entry becomes a local packet "Type <ID>" with CloudVerified "0"; a
// matched cloud packet takes the merged tables, a new type joins the cloud
// list. Every result ID is appended to `sendToCloudIDs`.
CombineResult UpdateAndCombinePackets(PacketList cloudPacket, PacketList localPacket,
                                      std::vector<int64_t>& sendToCloudIDs);

// Unless `disabled`: a verified local packet is paired with the cloud
// packet of the same ID (none: nothing); when cloud count < local count <
// 20 the two are merged into both, and names and steps come from the cloud
// into the packet and meta row i + 1. An unverified local packet is copied
// to the cloud list and takes the next of `newLocalIDs`.
void CombineNewLocalToCloud(PacketList& cloud, PacketList& local, MetaE& metaE,
                            const std::vector<int64_t>& newLocalIDs, std::vector<int64_t>& sendToCloudIDs,
                            bool disabled);

}  // namespace Analyra::fileIO
