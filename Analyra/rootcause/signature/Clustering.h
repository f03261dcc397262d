#pragma once
// Clustering of the stored unknown waves into new root-cause types:
// agglomerative merging channel by channel, the cut at the largest merge
// jump, label combinations as candidates, acceptance against the normal
// type's spread, new types from candidates of five or more members.

#include <array>
#include <cstdint>
#include <span>

#include "Limits.h"

namespace Analyra::Signature {

// Least members a candidate needs to become a type.
inline constexpr int32_t kMinTypeMembers = 5;

// Bounds of the length range in which two clusters are compared by length
// option: with c = int(v) and f = v - c, lower = f <= 0.5 ? c + 1 : c and
// upper = f > 0.5 ? c + 1 : c (a whole v gives lower v + 1, upper v).
int32_t lowerLengthBound(float v);
int32_t upperLengthBound(float v);

// Candidate clusters: distinct label combinations, ordered by the first
// wave carrying them, members in wave order.
struct Candidates {
  int32_t count = 0;
  std::array<int32_t, kMaxOfWaveCycleRows> memberCount{};
  std::array<std::array<int32_t, kMaxOfWaveCycleRows>, kMaxOfWaveCycleRows> members{};
};

// Mean and deviation (E_RC_MEAN, E_RC_STD) of the DTW distances of every
// pair of `members` on channel c, each pair at the waves' own lengths, in
// pair order (first with each later one, then the second, ...); the first
// distance sets only the mean.
std::array<float, 2> calulateStats(std::span<const float> waves, std::span<const int32_t> wavesInfo,
                                   std::span<const int32_t> members, int32_t c, int32_t maxIndexDistance,
                                   float aiFeedRate);

// Tests every candidate of kMinTypeMembers or more against the normal
// type's spread (rows 0..K-1 of stats) and, when all pass, turns them into
// new types in candidate order while the number of types (InfoLen[1]) is
// below typeLimit, then removes the converted member waves from the store
// and compacts it. Returns E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED when a
// type was created, else E_RC_STATUS_SUCCESS with nothing changed. The
// arrays must hold typeLimit types and N waves of K channels.
int32_t updateSignatureAndStatsFromUnique(std::span<float> signature, std::span<float> stats,
                                          std::span<int32_t, 2> InfoLen, std::span<int32_t> signatureInfo,
                                          const Candidates& candidates, int32_t N, int32_t K,
                                          std::span<float> waves, std::span<int32_t> wavesInfo,
                                          std::span<int32_t> meta, int32_t maxIndexDistance, float aiFeedRate,
                                          float threshold, int32_t typeLimit);

// Clusters the length[0] stored waves of `channels` channels and creates
// new types from them, at most up to `clusterLimit` types (and never past
// what the arrays hold). Returns E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED
// when it created a type, else E_RC_STATUS_SUCCESS with the arrays
// unchanged. Scratch lives on the stack (a few KB per channel).
int32_t clusterAnalysis(int32_t channels, std::span<int32_t, 2> length, std::span<int32_t> wavesInfo,
                        std::span<float> waves, std::span<float> signature, std::span<int32_t> signatureInfo,
                        std::span<float> stats, std::span<int32_t> meta, int32_t maxIndexDistance,
                        float aiFeedRate, float threshold, int32_t clusterLimit);

}  // namespace Analyra::Signature
