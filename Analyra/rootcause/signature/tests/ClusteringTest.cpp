// Clustering of stored unknown waves into new types: the cut at the
// largest merge jump, the one-cluster test, acceptance, the new type's
// waveform and length, compaction of the store and the type limit.
#include <gtest/gtest.h>

#include "SignatureGroup.h"

namespace {

using namespace SignatureTest;
using V = std::vector<float>;

V constant(float v, int n = 3) { return V(static_cast<std::size_t>(n), v); }

// One channel, normal type [0,0,0] with mean mu and deviation sigma (theta 5).
Group oneChannel(float mu, float sigma, int clusterLimit = 3) {
  Group group(1, 3, clusterLimit);
  group.setType(0, 0, constant(0), mu, sigma, 20);
  return group;
}

TEST(SignatureClustering, TenIdenticalWavesMakeOneType) {
  Group group = oneChannel(1, 1);
  for (int w = 0; w < 10; ++w) group.storeWave(w, 0, {5, 6, 7});
  EXPECT_EQ(group.cluster(), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 2);
  EXPECT_EQ(group.l.meta[1], 10);
  EXPECT_EQ(group.signatureOf(1, 0), (V{5, 6, 7}));
  EXPECT_EQ(group.mean(1, 0), 0.0f);
  EXPECT_EQ(group.sd(1, 0), 0.0f);
  EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 0);
  EXPECT_EQ(group.l.waves, V(group.l.waves.size(), 0.0f));
  EXPECT_EQ(group.l.wavesInfo, std::vector<int32_t>(20, 0));
}

// Six tight waves near 0 and four at 100, interleaved.
void storeSixAndFour(Group& group) {
  const float values[] = {0.0f, 100, 0.1f, 100, 0.2f, 100, 0.3f, 100, 0.4f, 0.5f};
  for (int w = 0; w < 10; ++w) group.storeWave(w, 0, constant(values[w]));
}

TEST(SignatureClustering, CutAtTheLargestJumpKeepsTheSmallGroupStored) {
  Group group = oneChannel(1, 1);
  storeSixAndFour(group);
  EXPECT_EQ(group.cluster(), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 2);
  EXPECT_EQ(group.l.meta[1], 6);
  EXPECT_EQ(group.l.signatureInfo[1], 3);
  for (float v : group.signatureOf(1, 0)) EXPECT_NEAR(v, 0.25f, 1e-6f);
  EXPECT_GT(group.mean(1, 0), 0.0f);
  EXPECT_LE(group.mean(1, 0), 15.0f);
  ASSERT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 4);
  for (int w = 0; w < 4; ++w) {
    EXPECT_EQ(group.l.waves[waveOffset(0, w)], 100.0f);
    EXPECT_EQ(group.l.wavesInfo[static_cast<std::size_t>(w)], 3);
  }
  EXPECT_EQ(group.l.wavesInfo[4], 0);
}

TEST(SignatureClustering, NormalDeviationOfZeroMakesOneCluster) {
  Group group = oneChannel(1, 0);
  storeSixAndFour(group);
  EXPECT_EQ(group.cluster(), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 2);
  EXPECT_EQ(group.l.meta[1], 10);
  EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 0);
}

TEST(SignatureClustering, OneLooseCandidateBlocksEveryType) {
  Group group = oneChannel(1, 1);
  // Five tight waves at 0 and five at 1000 to 1040, 30 apart per step.
  for (int w = 0; w < 5; ++w) group.storeWave(w, 0, constant(0));
  for (int w = 0; w < 5; ++w) group.storeWave(5 + w, 0, constant(1000.0f + 10.0f * static_cast<float>(w)));
  const ROOTCAUSE_LOCAL before = group.l;
  EXPECT_EQ(group.cluster(), E_RC_STATUS_SUCCESS);
  EXPECT_EQ(group.l.length, before.length);
  EXPECT_EQ(group.l.signature, before.signature);
  EXPECT_EQ(group.l.stats, before.stats);
  EXPECT_EQ(group.l.meta, before.meta);
  EXPECT_EQ(group.l.waves, before.waves);
  EXPECT_EQ(group.l.wavesInfo, before.wavesInfo);
}

TEST(SignatureClustering, NewTypeLengthAndWaveform) {
  struct Case {
    const char* name;
    std::vector<V> members;
    V waveform;
  } cases[] = {
      // Mean length 10.2 rounds up to 11; the longer last member counts only
      // at positions 1..9, so nothing reaches position 10.
      {"one longer last", {constant(1, 10), constant(1, 10), constant(1, 10), constant(1, 10), constant(1, 11)},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
      {"one longer first", {constant(2, 11), constant(1, 10), constant(1, 10), constant(1, 10), constant(1, 10)},
       {2, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 1.2f, 2}},
      {"whole mean length", {constant(3, 4), constant(3, 6), constant(3, 5), constant(3, 5), constant(3, 5)},
       {3, 3, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group = oneChannel(1, 0);
    for (std::size_t w = 0; w < c.members.size(); ++w) group.storeWave(static_cast<int>(w), 0, c.members[w]);
    EXPECT_EQ(group.cluster(), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
    const V got = group.signatureOf(1, 0);
    ASSERT_EQ(got.size(), c.waveform.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.waveform[k], 1e-6f) << k;
    EXPECT_EQ(group.l.meta[1], 5);
  }
}

TEST(SignatureClustering, AnEndAlignedMergeKeepsTheLongerWavesShape) {
  // Y is X without its first value: the two meet on their ends (option 2,
  // distance 0), and their merged waveform must be X's shape again, so that
  // the five copies of X join it at distance 0 and all seven waves form one
  // cluster, tight enough for one type (mean pairwise distance 6 * 12 / 21).
  // Merged start-aligned ([5, 0, 20, 40]), or with X's first three values
  // and the mean of the last ([10, 0, 0, 20]), the last merge would cost 20
  // or more, above (1 + 2 * 1) * 5 = 15, and the cut there would make a type
  // of the five copies alone.
  Group group = oneChannel(1, 1);
  const V y{0, 0, 40}, x{10, 0, 0, 40};
  group.storeWave(0, 0, y);
  for (int w = 1; w < 7; ++w) group.storeWave(w, 0, x);
  EXPECT_EQ(group.cluster(), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 2);
  EXPECT_EQ(group.l.meta[1], 7);
  EXPECT_EQ(group.l.signatureInfo[1], 4);  // mean length 27 / 7 rounded up
  EXPECT_NEAR(group.mean(1, 0), 72.0f / 21.0f, 1e-4f);
  EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 0);
}

TEST(SignatureClustering, LengthBounds) {
  struct Case {
    float meanLen;
    int P, lower, upper;
  } cases[] = {{10, 1, 10, 11}, {10, 2, 9, 12}, {10.6f, 1, 9, 12}, {10.5f, 1, 10, 11}, {10.4f, 1, 10, 11}};
  for (const auto& c : cases) {
    const float P = static_cast<float>(c.P);
    EXPECT_EQ(lowerLengthBound(c.meanLen - P), c.lower) << c.meanLen << " P " << c.P;
    EXPECT_EQ(upperLengthBound(c.meanLen + P), c.upper) << c.meanLen << " P " << c.P;
  }
}

TEST(SignatureClustering, StopsCreatingTypesAtTheLimit) {
  // Two channels, four groups of five: (10|40) on channel 0 x (10|40) on
  // channel 1. Each channel cuts in two, so the label pairs give four
  // candidates; with room for three types and one present, two are made.
  Group group(2, 3, 3);
  for (int c = 0; c < 2; ++c) group.setType(0, c, constant(0), 1, 1, 20);
  const float ch0[] = {10, 10, 40, 40}, ch1[] = {10, 40, 10, 40};
  for (int w = 0; w < 19; ++w) {
    group.storeWave(w, 0, constant(ch0[w % 4]));
    group.storeWave(w, 1, constant(ch1[w % 4]));
  }
  ASSERT_EQ(group.l.signature.size(), 3u * 2u * 30u);  // exactly the limit: overruns show under the sanitizer
  // The twentieth wave arrives as an unknown cycle of group (40, 40).
  EXPECT_EQ(group.cycle({constant(40), constant(40)}), E_RC_CLUSTER_SIGNATURE_AND_STATS_UPDATED);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 3);
  EXPECT_EQ(group.signatureOf(1, 0), constant(10));
  EXPECT_EQ(group.signatureOf(1, 1), constant(10));
  EXPECT_EQ(group.signatureOf(2, 0), constant(10));
  EXPECT_EQ(group.signatureOf(2, 1), constant(40));
  EXPECT_EQ(group.l.meta, (std::vector<int32_t>{20, 5, 5}));
  ASSERT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 10);
  for (int w = 0; w < 10; ++w) {
    EXPECT_EQ(group.l.waves[waveOffset(0, w)], 40.0f);
    EXPECT_EQ(group.l.waves[waveOffset(1, w)], w % 2 == 0 ? 10.0f : 40.0f);
  }
  // At the limit nothing more is stored or clustered.
  EXPECT_EQ(group.cycle({constant(40), constant(40)}), E_RC_STATUS_SUCCESS);
  EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 10);
}

}  // namespace
