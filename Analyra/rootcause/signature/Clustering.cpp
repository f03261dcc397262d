/*
 * Turns stored unknown waves into new root-cause types. clusterAnalysis checks the sizes, lets
 * clusterChannel merge the waves of each channel down to one cluster, and keeps the labelling from
 * just before the widest merge. Waves whose labels agree on every channel form a candidate, and
 * updateSignatureAndStatsFromUnique tests the candidates against type 0, writes the new types and
 * compacts the wave store. The arrays belong to the caller and are changed in place, so type 0 and
 * its statistics must be there before the call.
 */
#include "Clustering.h"

#include <algorithm>
#include <cstddef>

#include "Dtw.h"
#include "Records.h"
#include "RunningStats.h"

namespace Analyra::Signature {

namespace clustering {
namespace {

// Candidates share no waves and each needs kMinTypeMembers of them, so no more than this many can
// qualify; 12 waves, for example, give at most two.
constexpr int32_t kMaxNewTypes = kMaxOfWaveCycleRows / kMinTypeMembers;

// The clamp keeps a stored length inside one wave slot, so the spans and copies built from it
// cannot run into the next wave.
int32_t waveLen(std::span<const int32_t> wavesInfo, int32_t w) {
  return std::clamp(wavesInfo[static_cast<std::size_t>(w)], 0, kMaxOfWavePeriod);
}

// A view into the store, not a copy: it shows other data once the store is compacted, so take it
// again after that.
std::span<const float> waveOf(std::span<const float> waves, std::span<const int32_t> wavesInfo, int32_t c,
                              int32_t w) {
  return waves.subspan(waveOffset(c, w), static_cast<std::size_t>(waveLen(wavesInfo, w)));
}

// A group of merged waves. Merging lengths 8 and 10 of weight 1 gives len 10, the extent of the
// waveform, and meanLen 9, the centre of the range in which length options are tried.
struct Cluster {
  std::array<float, kMaxOfWavePeriod> waveform{};
  int32_t len = 0;
  float meanLen = 0.0f;
  // Number of waves merged in, so each wave counts equally in the averages.
  float weight = 0.0f;

  std::span<const float> values() const { return std::span<const float>(waveform).first(static_cast<std::size_t>(len)); }
};

// The labelling kept for one channel and the largest merge distance.
struct ChannelCut {
  // All zero, meaning one cluster, until a merge with a distance above 0 is seen; a single wave
  // therefore keeps label 0.
  std::array<int32_t, kMaxOfWaveCycleRows> labels{};
  float maxMerge = 0.0f;
};

// Merges cluster j into cluster i as compared under `option`. Options 0
// and 1 align the starts; option 2 aligns the ends, so position k of the
// shorter waveform meets position (longer - shorter + k) of the longer one.
// Where only one of the two has a value, it stands. The merged waveform
// serves only the later pair distances of this clustering.
void mergeInto(Cluster& ci, const Cluster& cj, int32_t option) {
  const int32_t longer = std::max(ci.len, cj.len);
  const bool endAligned = option != E_RC_DIFFERENT_PEIOD_OPTION1 && option != E_RC_REMOVE_FROM_LAST_VALUE_OPTION2;
  // With lengths 8 and 10 aligned at the ends, the shorter one shifts by 2: positions 0 and 1 come
  // from the longer alone, and position 2 meets the shorter one's first value.
  const int32_t shiftI = endAligned ? longer - ci.len : 0;
  const int32_t shiftJ = endAligned ? longer - cj.len : 0;
  const float wsum = ci.weight + cj.weight;
  // Built apart from ci because a shifted ci would otherwise be overwritten before its values are
  // read.
  std::array<float, kMaxOfWavePeriod> merged{};
  for (int32_t p = 0; p < longer; ++p) {
    const int32_t pi = p - shiftI;
    const int32_t pj = p - shiftJ;
    const bool hasI = pi >= 0 && pi < ci.len;
    const bool hasJ = pj >= 0 && pj < cj.len;
    const auto at = [](const Cluster& c, int32_t k) { return c.waveform[static_cast<std::size_t>(k)]; };
    if (hasI && hasJ)
      merged[static_cast<std::size_t>(p)] = (ci.weight * at(ci, pi) + cj.weight * at(cj, pj)) / wsum;
    else if (hasI)
      merged[static_cast<std::size_t>(p)] = at(ci, pi);
    else if (hasJ)
      merged[static_cast<std::size_t>(p)] = at(cj, pj);
  }
  ci.waveform = merged;
  ci.len = longer;
  // Needs the old ci.weight, so it must come before the weight is updated.
  ci.meanLen = (ci.weight * ci.meanLen + cj.weight * cj.meanLen) / wsum;
  ci.weight = wsum;
}

// Starts with one cluster per wave and, round by round, scans all pairs and merges the closest two
// until one is left. N waves take N - 1 merges, and each round compares every pair again because
// the merged waveform has changed.
ChannelCut clusterChannel(std::span<const float> waves, std::span<const int32_t> wavesInfo, int32_t c, int32_t N,
                          int32_t P, int32_t maxIndexDistance, float aiFeedRate) {
  std::array<Cluster, kMaxOfWaveCycleRows> clusters;
  std::array<int32_t, kMaxOfWaveCycleRows> labels{};
  for (int32_t w = 0; w < N; ++w) {
    Cluster& cl = clusters[static_cast<std::size_t>(w)];
    const auto v = waveOf(waves, wavesInfo, c, w);
    std::copy(v.begin(), v.end(), cl.waveform.begin());
    cl.len = static_cast<int32_t>(v.size());
    cl.meanLen = static_cast<float>(cl.len);
    cl.weight = 1.0f;
    labels[static_cast<std::size_t>(w)] = w;
  }
  ChannelCut cut;
  int32_t count = N;
  const float fP = static_cast<float>(P);
  while (count > 1) {
    float bestD = 0.0f;
    int32_t bi = -1, bj = -1, bOption = E_RC_DIFFERENT_PEIOD_OPTION1;
    for (int32_t i = 0; i < count; ++i) {
      const Cluster& ci = clusters[static_cast<std::size_t>(i)];
      // With meanLen 9 and P 3 the range is 7 to 12: a whole lower limit is itself left out, a
      // whole upper limit is kept.
      const int32_t lo = lowerLengthBound(ci.meanLen - fP);
      const int32_t hi = upperLengthBound(ci.meanLen + fP);
      for (int32_t j = i + 1; j < count; ++j) {
        const Cluster& cj = clusters[static_cast<std::size_t>(j)];
        float d;
        int32_t option = E_RC_DIFFERENT_PEIOD_OPTION1;
        // Equal lengths make all three options the same comparison, so one plain distance is
        // enough; lengths outside the range are also compared in full.
        if (ci.len != cj.len && lo <= cj.len && cj.len <= hi) {
          const float d0 = clusterDTWOption(ci.values(), cj.values(), maxIndexDistance, aiFeedRate, 0);
          const float d1 = clusterDTWOption(ci.values(), cj.values(), maxIndexDistance, aiFeedRate, 1);
          const float d2 = clusterDTWOption(ci.values(), cj.values(), maxIndexDistance, aiFeedRate, 2);
          // Full length wins only when strictly smallest. On a tie the later option is taken, so
          // three equal distances choose the end-aligned one.
          if (d0 < d1 && d0 < d2) {
            d = d0;
          } else if (d1 < d2) {
            d = d1;
            option = E_RC_REMOVE_FROM_LAST_VALUE_OPTION2;
          } else {
            d = d2;
            option = E_RC_REMOVE_FROM_FIRST_VALUE_OPTION3;
          }
        } else {
          d = dtw(ci.values(), cj.values(), maxIndexDistance, aiFeedRate);
        }
        // The bi test takes the first pair whatever its distance, since bestD starts at 0. The
        // strict comparison keeps the earliest pair on a tie.
        if (bi < 0 || d < bestD) {
          bestD = d;
          bi = i;
          bj = j;
          bOption = option;
        }
      }
    }
    // Runs before the merge, so the saved labels still hold the two clusters apart. With merge
    // distances 1, 2 and 9 for four waves, the labels before the third merge are kept, which
    // leaves two clusters.
    if (bestD > cut.maxMerge) {
      cut.labels = labels;
      cut.maxMerge = bestD;
    }
    mergeInto(clusters[static_cast<std::size_t>(bi)], clusters[static_cast<std::size_t>(bj)], bOption);
    // Closes the gap so the live clusters stay at 0 to count - 1. As bi is below bj, its place
    // does not move.
    for (int32_t k = bj; k + 1 < count; ++k) clusters[static_cast<std::size_t>(k)] = clusters[static_cast<std::size_t>(k + 1)];
    --count;
    // Labels follow the shift: with bi 1 and bj 3, label 3 becomes 1 and label 4 becomes 3.
    for (int32_t w = 0; w < N; ++w) {
      int32_t& l = labels[static_cast<std::size_t>(w)];
      if (l == bj)
        l = bi;
      else if (l > bj)
        --l;
    }
  }
  return cut;
}

// The new type's waveform on one channel: a per-position running mean over
// the members in order. The first member, and any member as long as the
// longest seen so far, counts at all its positions; any other member only
// at positions |longest - len| up to the shorter of the two.
std::array<float, kMaxOfWavePeriod> typeWaveform(std::span<const float> waves, std::span<const int32_t> wavesInfo,
                                                 std::span<const int32_t> members, int32_t c) {
  std::array<float, kMaxOfWavePeriod> acc{};
  // Counted per position, because members may cover different stretches of the waveform.
  std::array<int32_t, kMaxOfWavePeriod> counts{};
  int32_t longest = 0;
  bool first = true;
  for (int32_t w : members) {
    const auto v = waveOf(waves, wavesInfo, c, w);
    const int32_t len = static_cast<int32_t>(v.size());
    int32_t from = 0, to = len;
    // After a longest of 10, a member of length 8 counts at positions 2 to 7.
    if (!first && len != longest) {
      from = std::abs(longest - len);
      to = std::min(longest, len);
    }
    for (int32_t p = from; p < to; ++p) {
      const auto k = static_cast<std::size_t>(p);
      // Raised first, so the count passed to runningMean includes the new value.
      ++counts[k];
      acc[k] = runningMean(v[k], acc[k], counts[k]);
    }
    longest = std::max(longest, len);
    first = false;
  }
  return acc;
}

// The mean member length rounded up; a fraction below 1e-5 counts as none.
int32_t typeLength(std::span<const int32_t> wavesInfo, std::span<const int32_t> members) {
  // Needs at least one member, as the sum is divided by their number. Lengths 10, 10, 10, 10 and
  // 11 give 10.2 and so 11; since each length is clamped, the result stays within
  // kMaxOfWavePeriod.
  int32_t sum = 0;
  for (int32_t w : members) sum += waveLen(wavesInfo, w);
  const float mean = static_cast<float>(sum) / static_cast<float>(members.size());
  const auto whole = static_cast<int32_t>(mean);
  return mean - static_cast<float>(whole) < 0.00001f ? whole : whole + 1;
}

}  // namespace
}  // namespace clustering

// 6.0 and 6.5 both give 7, while 6.7 gives 6.
int32_t lowerLengthBound(float v) {
  const auto c = static_cast<int32_t>(v);
  return v - static_cast<float>(c) <= 0.5f ? c + 1 : c;
}

// 12.0 and 12.5 both give 12, while 12.7 gives 13.
int32_t upperLengthBound(float v) {
  const auto c = static_cast<int32_t>(v);
  return v - static_cast<float>(c) > 0.5f ? c + 1 : c;
}

std::array<float, 2> calulateStats(std::span<const float> waves, std::span<const int32_t> wavesInfo,
                                   std::span<const int32_t> members, int32_t c, int32_t maxIndexDistance,
                                   float aiFeedRate) {
  // Fewer than two members make no pair and leave both at 0; five members make ten pairs.
  float mean = 0.0f, sd = 0.0f;
  int32_t count = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      const float d = dtw(clustering::waveOf(waves, wavesInfo, c, members[i]),
                          clustering::waveOf(waves, wavesInfo, c, members[j]), maxIndexDistance, aiFeedRate);
      ++count;
      if (count == 1) {
        mean = d;
      } else {
        // The mean is updated first, because recursiveSTD is given the new mean along with the old
        // deviation.
        mean = runningMean(d, mean, count);
        sd = recursiveSTD(mean, d, count, sd);
      }
    }
  }
  return {mean, sd};
}

// Works in three steps: test all candidates, write the types, compact the store. Nothing is
// written during the test, so a blocked call leaves every array as it was.
int32_t updateSignatureAndStatsFromUnique(std::span<float> signature, std::span<float> stats,
                                          std::span<int32_t, 2> InfoLen, std::span<int32_t> signatureInfo,
                                          const Candidates& candidates, int32_t N, int32_t K,
                                          std::span<float> waves, std::span<int32_t> wavesInfo,
                                          std::span<int32_t> meta, int32_t maxIndexDistance, float aiFeedRate,
                                          float threshold, int32_t typeLimit) {
  // Candidates big enough to become types, with their statistics per channel.
  std::array<int32_t, clustering::kMaxNewTypes> chosen{};
  // Kept from the test so that the accepted types can store them without computing the distances
  // again.
  std::array<std::array<std::array<float, 2>, kMaxNofChannels>, clustering::kMaxNewTypes> candStats{};
  int32_t nChosen = 0;
  for (int32_t k = 0; k < candidates.count && nChosen < clustering::kMaxNewTypes; ++k) {
    const auto members = std::span<const int32_t>(candidates.members[static_cast<std::size_t>(k)])
                             .first(static_cast<std::size_t>(candidates.memberCount[static_cast<std::size_t>(k)]));
    // Small candidates are not tested, so they cannot block the others, and their waves stay
    // stored.
    if (static_cast<int32_t>(members.size()) < kMinTypeMembers) continue;
    auto& st = candStats[static_cast<std::size_t>(nChosen)];
    for (int32_t c = 0; c < K; ++c) {
      st[static_cast<std::size_t>(c)] = calulateStats(waves, wavesInfo, members, c, maxIndexDistance, aiFeedRate);
      const float mu = stats[statsOffset(0, c, K) + E_RC_MEAN];
      const float sigma = stats[statsOffset(0, c, K) + E_RC_STD];
      // With mean 2, deviation 0.5 and threshold 1.5 the limit is 4.5, so a candidate mean of 4.6
      // blocks. A zero deviation in type 0 skips the test on that channel.
      if (sigma != 0.0f && st[static_cast<std::size_t>(c)][E_RC_MEAN] > (mu + 2.0f * sigma) * threshold)
        return E_RC_STATUS_SUCCESS;  // one loose candidate blocks every new type
    }
    chosen[static_cast<std::size_t>(nChosen++)] = k;
  }

  std::array<bool, kMaxOfWaveCycleRows> removed{};
  int32_t created = 0;
  for (int32_t n = 0; n < nChosen; ++n) {
    // Read again for each candidate, as every new type raises it.
    const int32_t t = InfoLen[E_RC_SINGATUREINFO_LEN];
    if (t >= typeLimit) break;  // no room: the remaining members stay stored
    const auto k = static_cast<std::size_t>(chosen[static_cast<std::size_t>(n)]);
    const auto members = std::span<const int32_t>(candidates.members[k])
                             .first(static_cast<std::size_t>(candidates.memberCount[k]));
    const int32_t L = clustering::typeLength(wavesInfo, members);
    for (int32_t c = 0; c < K; ++c) {
      const auto wf = clustering::typeWaveform(waves, wavesInfo, members, c);
      float* row = &signature[sigOffset(t, c, K)];
      // Clears what the row held, so positions from L on read 0. L is a mean, so the tail of the
      // longest members may be cut: lengths 10, 10, 10, 10 and 12 give L 11.
      std::fill_n(row, kMaxOfWavePeriod, 0.0f);
      std::copy_n(wf.begin(), L, row);
      stats[statsOffset(t, c, K) + E_RC_MEAN] = candStats[static_cast<std::size_t>(n)][static_cast<std::size_t>(c)][E_RC_MEAN];
      stats[statsOffset(t, c, K) + E_RC_STD] = candStats[static_cast<std::size_t>(n)][static_cast<std::size_t>(c)][E_RC_STD];
    }
    signatureInfo[static_cast<std::size_t>(t)] = L;
    meta[static_cast<std::size_t>(t)] = static_cast<int32_t>(members.size());
    InfoLen[E_RC_SINGATUREINFO_LEN] = t + 1;
    // Only marked here: later candidates still name waves by their old slots, so nothing may move
    // until all types are written.
    for (int32_t w : members) removed[static_cast<std::size_t>(w)] = true;
    ++created;
  }
  if (created == 0) return E_RC_STATUS_SUCCESS;

  // The remaining waves keep their order and move to the front; the freed
  // slots are cleared.
  int32_t kept = 0;
  // If waves 0 and 1 were converted, wave 2 moves to slot 0 and wave 3 to slot 1. As kept never
  // exceeds w, a move cannot overwrite a wave still to be read.
  for (int32_t w = 0; w < N; ++w) {
    if (removed[static_cast<std::size_t>(w)]) continue;
    if (kept != w) {
      for (int32_t c = 0; c < K; ++c)
        std::copy_n(&waves[waveOffset(c, w)], kMaxOfWavePeriod, &waves[waveOffset(c, kept)]);
      wavesInfo[static_cast<std::size_t>(kept)] = wavesInfo[static_cast<std::size_t>(w)];
    }
    ++kept;
  }
  for (int32_t w = kept; w < N; ++w) {
    for (int32_t c = 0; c < K; ++c) std::fill_n(&waves[waveOffset(c, w)], kMaxOfWavePeriod, 0.0f);
    wavesInfo[static_cast<std::size_t>(w)] = 0;
  }
  InfoLen[E_RC_WAVEINFO_LEN] = kept;
  return E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED;
}

int32_t clusterAnalysis(int32_t channels, std::span<int32_t, 2> length, std::span<int32_t> wavesInfo,
                        std::span<float> waves, std::span<float> signature, std::span<int32_t> signatureInfo,
                        std::span<float> stats, std::span<int32_t> meta, int32_t maxIndexDistance,
                        float aiFeedRate, float threshold, int32_t clusterLimit) {
  const int32_t K = channels;
  const int32_t N = length[E_RC_WAVEINFO_LEN];
  // These bounds also protect the fixed arrays below, which are indexed by channel and wave.
  if (K <= 0 || K > kMaxNofChannels || N <= 0 || N > kMaxOfWaveCycleRows) return E_RC_STATUS_SUCCESS;
  if (wavesInfo.size() < static_cast<std::size_t>(N) || waves.size() < waveOffset(K, 0)) return E_RC_STATUS_SUCCESS;
  // Room for types: the limit, but never past what every type array holds.
  const std::size_t room = std::min({signatureInfo.size(), meta.size(), signature.size() / sigOffset(1, 0, K),
                                     stats.size() / statsOffset(1, 0, K)});
  const int32_t typeLimit = std::min(clusterLimit, static_cast<int32_t>(room));
  // Type 0 must exist as the reference for the spread, and one more type must fit; otherwise the
  // costly clustering is skipped.
  if (length[E_RC_SINGATUREINFO_LEN] < 1 || length[E_RC_SINGATUREINFO_LEN] >= typeLimit) return E_RC_STATUS_SUCCESS;

  const int32_t P = samplesPerSecond(aiFeedRate);
  std::array<clustering::ChannelCut, kMaxNofChannels> cuts;
  for (int32_t c = 0; c < K; ++c)
    cuts[static_cast<std::size_t>(c)] =
        clustering::clusterChannel(waves, wavesInfo, c, N, P, maxIndexDistance, aiFeedRate);

  // Stays true when no channel's widest merge exceeds its limit, and all waves then form a single
  // candidate.
  bool oneCluster = true;
  for (int32_t c = 0; c < K; ++c) {
    const float mu = stats[statsOffset(0, c, K) + E_RC_MEAN];
    const float sigma = stats[statsOffset(0, c, K) + E_RC_STD];
    // A zero deviation gives no limit to compare with and ends the check, leaving the waves as one
    // cluster.
    if (sigma == 0.0f) break;
    if (cuts[static_cast<std::size_t>(c)].maxMerge > (mu + 2.0f * sigma) * threshold) {
      oneCluster = false;
      break;
    }
  }

  Candidates cand;
  // Labels 0, 0, 1 on one channel and 0, 1, 1 on another give three waves three different
  // combinations, hence three candidates.
  for (int32_t w = 0; w < N; ++w) {
    int32_t found = -1;
    if (oneCluster && cand.count > 0) found = 0;
    for (int32_t k = 0; !oneCluster && k < cand.count && found < 0; ++k) {
      // Comparing with the first member is enough, since all members of a candidate carry the same
      // labels.
      const int32_t first = cand.members[static_cast<std::size_t>(k)][0];
      bool same = true;
      for (int32_t c = 0; c < K && same; ++c)
        same = cuts[static_cast<std::size_t>(c)].labels[static_cast<std::size_t>(w)] ==
               cuts[static_cast<std::size_t>(c)].labels[static_cast<std::size_t>(first)];
      if (same) found = k;
    }
    if (found < 0) found = cand.count++;
    auto& count = cand.memberCount[static_cast<std::size_t>(found)];
    cand.members[static_cast<std::size_t>(found)][static_cast<std::size_t>(count++)] = w;
  }

  return updateSignatureAndStatsFromUnique(signature, stats, length, signatureInfo, cand, N, K, waves, wavesInfo,
                                           meta, maxIndexDistance, aiFeedRate, threshold, typeLimit);
}

}  // namespace Analyra::Signature
