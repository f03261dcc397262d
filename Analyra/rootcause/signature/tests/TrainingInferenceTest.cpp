// Training of the normal type and classification of cycles: hand goldens,
// confidence and known/unknown, the length options, the wave store and the
// guards that keep every fixed array within bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SignatureGroup.h"

namespace {

using namespace SignatureTest;
using V = std::vector<float>;

// The trained model of periods [0,0,0], [1,1,1], [3,3,3] on one channel.
void trainThreePeriods(Group& group) {
  ASSERT_EQ(group.initStatus, 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(group.row({0.0f}, false, true), 0);
  EXPECT_EQ(group.row({1.0f}, false, true), 0);
  EXPECT_EQ(group.row({1.0f}, true, true), 0);  // doTask plays no part in training
  EXPECT_EQ(group.row({1.0f}, false, true), E_RC_TRAIN_UPDATED);
  EXPECT_EQ(group.signatureOf(0, 0), (V{1, 1, 1}));
  EXPECT_EQ(group.mean(0, 0), 3.0f);
  EXPECT_EQ(group.sd(0, 0), 0.0f);
  EXPECT_EQ(group.l.meta[0], 2);
  EXPECT_EQ(group.cycle({{3, 3, 3}}, true), E_RC_TRAIN_UPDATED);
  EXPECT_EQ(group.signatureOf(0, 0), (V{2, 2, 2}));
  EXPECT_EQ(group.mean(0, 0), 4.5f);
  EXPECT_EQ(group.sd(0, 0), 2.1213202f);
  EXPECT_EQ(group.l.meta[0], 3);
  EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 0);
  EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 1);
  EXPECT_EQ(group.l.signatureInfo[0], 3);
}

// A machine that drifts: each period close to the one before, far from
// their mean. The statistics measure each period against the waveform as
// it stood before it, the distance a cycle is classified by: from the
// fourth period on that is not the distance to the period before.
TEST(SignatureTraining, TheSpreadIsMeasuredAgainstTheWaveform) {
  Group group(1, 2, 3);
  for (float level : {0.0f, 1.0f, 2.0f}) group.cycle({{level, level}}, true);
  EXPECT_EQ(group.mean(0, 0), 2.0f);  // DTW([0,0],[1,1]), DTW([1,1],[2,2])
  EXPECT_EQ(group.signatureOf(0, 0), (V{1.5f, 1.5f}));
  EXPECT_EQ(group.cycle({{3.0f, 3.0f}}, true), E_RC_TRAIN_UPDATED);
  // DTW([1.5,1.5],[3,3]) = 3, not DTW([2,2],[3,3]) = 2: (3 + 2 x 2) / 3.
  EXPECT_FLOAT_EQ(group.mean(0, 0), 7.0f / 3.0f);
  EXPECT_EQ(group.signatureOf(0, 0), (V{2.0f, 2.0f}));
  EXPECT_EQ(group.l.meta[0], 4);
}

TEST(SignatureTraining, LearnsTheNormalTypeAndClassifiesOnIt) {
  Group group(1, 3, 3);
  trainThreePeriods(group);
  // z = -2.1213, maxZ 0: type 0, confidence 1.3536 capped to 1.
  EXPECT_EQ(group.cycle1({2, 2, 2}), E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED);
  EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], 0.0f);
  EXPECT_EQ(group.l.classification[E_RC_CONFIDENCE], 1.0f);
  EXPECT_EQ(group.mean(0, 0), 3.375f);
  EXPECT_EQ(group.sd(0, 0), 2.8394542f);
  EXPECT_EQ(group.l.meta[0], 4);
  EXPECT_EQ(group.signatureOf(0, 0), (V{2, 2, 2}));
  EXPECT_EQ(group.g.inferCounter, 0);
}

TEST(SignatureInference, FailedCyclesDoNotSpillIntoTheNext) {
  Group group(1, 3, 3);
  trainThreePeriods(group);
  group.coeff[0] = 0.0f;
  for (int k = 0; k < 2; ++k) EXPECT_EQ(group.cycle1({50, 50, 50}), E_RC_STATS_COEFFICIENT_ERROR);
  group.coeff[0] = 1.0f;
  // The same result as on a fresh buffer: the cycle is its own three rows.
  EXPECT_EQ(group.cycle1({2, 2, 2}), E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED);
  EXPECT_EQ(group.mean(0, 0), 3.375f);
  EXPECT_EQ(group.sd(0, 0), 2.8394542f);

  // A 51st row is refused and the buffer starts afresh.
  for (int k = 0; k < 50; ++k) ASSERT_EQ(group.row({7.0f}, false, false), 0);
  EXPECT_EQ(group.row({7.0f}, true, false), E_RC_INFERENCE_PERIOD_ERROR);
  EXPECT_EQ(group.g.inferCounter, 0);
  EXPECT_EQ(group.cycle1({2, 2, 2}), E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED);
  EXPECT_EQ(group.l.meta[0], 5);
}

// After a classification the whole cycle buffer is zeros, whatever rows
// training and inference wrote before it (the clearing covers only the
// group's channels and the rows in use).
TEST(SignatureInference, TheCycleBufferIsAllZerosAfterEachClassification) {
  auto allZero = [](const ROOTCAUSE_GLOBAL& g) {
    for (const auto& channel : g.currentCycle)
      for (float v : channel)
        if (v != 0.0f) return false;
    return true;
  };
  Group group(3, 5, 3);
  ASSERT_EQ(group.initStatus, 0);
  for (int k = 0; k < 12; ++k) ASSERT_GE(group.row({1.0f + k, 2.0f, 3.0f}, false, true), 0);  // mid-period
  EXPECT_FALSE(allZero(group.g));
  (void)group.cycle({{1, 2}, {3, 4}, {5, 6}});  // shorter than the period
  EXPECT_TRUE(allZero(group.g));
  std::vector<std::vector<float>> long_cycle(3, std::vector<float>(40, 9.0f));
  (void)group.cycle(long_cycle);
  EXPECT_TRUE(allZero(group.g));
  for (int k = 0; k < 50; ++k) ASSERT_EQ(group.row({7.0f, 7.0f, 7.0f}, false, false), 0);
  EXPECT_EQ(group.row({7.0f, 7.0f, 7.0f}, true, false), E_RC_INFERENCE_PERIOD_ERROR);
  EXPECT_TRUE(allZero(group.g));
}

// The model arrays and the classification of a group, for "nothing changed".
struct ModelSnapshot {
  ROOTCAUSE_LOCAL l;
  explicit ModelSnapshot(const Group& group) : l(group.l) {}
  void expectSame(const Group& group) const {
    EXPECT_EQ(group.l.signature, l.signature);
    EXPECT_EQ(group.l.signatureInfo, l.signatureInfo);
    EXPECT_EQ(group.l.stats, l.stats);
    EXPECT_EQ(group.l.waves, l.waves);
    EXPECT_EQ(group.l.wavesInfo, l.wavesInfo);
    EXPECT_EQ(group.l.meta, l.meta);
    EXPECT_EQ(group.l.length, l.length);
    EXPECT_EQ(group.l.classification, l.classification);
  }
};

TEST(SignatureInference, AValueThatIsNotFiniteDropsOnlyItsCycle) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<V> rows;  // one cycle of two channels, the last row flagged doTask
  } cases[] = {
      {"NaN in the first row", {{kNaN, 0}, {2, 2}, {2, 2}}},
      {"infinity in a middle row", {{2, 2}, {2, kInf}, {2, 2}}},
      {"minus infinity in the last row", {{2, 2}, {2, 2}, {-kInf, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(2, 3, 3);
    for (int ch = 0; ch < 2; ++ch) group.setType(0, ch, {2, 2, 2}, 1, 1, 1);
    group.l.classification = {7.0f, 0.5f};  // the previous cycle's result
    const ModelSnapshot before(group);
    bool refused = false;
    for (std::size_t k = 0; k < c.rows.size(); ++k) {
      const bool last = k + 1 == c.rows.size();
      refused = refused || !std::isfinite(c.rows[k][0]) || !std::isfinite(c.rows[k][1]);
      EXPECT_EQ(group.row(c.rows[k], last, false), refused ? E_RC_VALUE_NOT_FINITE : E_RC_STATUS_SUCCESS) << k;
    }
    before.expectSame(group);
    EXPECT_EQ(group.g.inferCounter, 0);
    // The next cycle is classified as on a fresh group.
    EXPECT_EQ(group.cycle({{2, 2, 2}, {2, 2, 2}}), E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], 0.0f);
    EXPECT_EQ(group.l.meta[0], 2);
    EXPECT_EQ(group.mean(0, 0), 0.5f);
  }
}

TEST(SignatureTraining, AValueThatIsNotFiniteDropsOnlyItsPeriod) {
  // Periods [0,0,0], [1,1,1], a spoilt one, [3,3,3] train exactly as the
  // three good periods alone do.
  Group group(1, 3, 3);
  for (float v : {0.0f, 1.0f}) ASSERT_GE(group.cycle({{v, v, v}}, true), 0);
  EXPECT_EQ(group.row({9.0f}, false, true), E_RC_STATUS_SUCCESS);
  EXPECT_EQ(group.row({std::numeric_limits<float>::quiet_NaN()}, false, true), E_RC_VALUE_NOT_FINITE);
  EXPECT_EQ(group.row({5.0f}, true, true), E_RC_VALUE_NOT_FINITE);
  EXPECT_EQ(group.cycle({{3, 3, 3}}, true), E_RC_TRAIN_UPDATED);
  EXPECT_EQ(group.signatureOf(0, 0), (V{2, 2, 2}));
  EXPECT_EQ(group.mean(0, 0), 4.5f);
  EXPECT_EQ(group.sd(0, 0), 2.1213202f);
  EXPECT_EQ(group.l.meta[0], 3);
  // A spoilt first period leaves no trace either.
  Group fresh(1, 3, 3);
  EXPECT_EQ(fresh.cycle({{std::numeric_limits<float>::infinity(), 9, 9}}, true), E_RC_VALUE_NOT_FINITE);
  trainThreePeriods(fresh);
}

TEST(SignatureInference, ACycleFarFromEveryTypeIsUnknown) {
  struct Case {
    const char* name;
    V cycle;
    int status;
    float type;
  } cases[] = {
      // Every distance sum reaches 2e9: no distance of the cycle is known.
      {"far at full length", {1e9f, 1e9f, 1e9f}, E_RC_WAVE_UPDATED, -1.0f},
      {"one value beyond the bar", {3e9f, 0, 0}, E_RC_WAVE_UPDATED, -1.0f},
      // A length option measures it on its first three values: type 0.
      {"far at full length, near on its first values", {0, 0, 0, 3e9f}, E_RC_SIMPLECLASS_SIGNATURE_STATS_UPDATED,
       0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(1, 3, 3);
    group.setType(0, 0, {0, 0, 0}, 1, 1, 5);
    EXPECT_EQ(group.cycle1(c.cycle), c.status);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], c.type);
    EXPECT_EQ(group.l.classification[E_RC_CONFIDENCE], 1.0f);
    if (c.type < 0) {
      // Nothing folded into the young normal type; the cycle waits as a wave.
      EXPECT_EQ(group.l.meta[0], 5);
      EXPECT_EQ(group.mean(0, 0), 1.0f);
      EXPECT_EQ(group.signatureOf(0, 0), (V{0, 0, 0}));
      EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 1);
    } else {
      EXPECT_EQ(group.l.meta[0], 6);
    }
  }
}

TEST(SignatureInference, TheCoefficientScalesTheSpread) {
  // Normal type [0,0,0] with mean 10 and deviation 1, mature. A constant
  // cycle v lies 3v from it. z1 = (d - mean) / (sd q), z2 = (d - mean q) /
  // (sd q); the larger counts below a coefficient of 1, the smaller from 1 up.
  struct Case {
    float q, v;
    float type, confidence;
  } cases[] = {
      {2.0f, 8, 0, 0.7777778f},    // z1 7, z2 2: known by the smaller
      {0.5f, 2, 0, 0.7777778f},    // z1 -8, z2 2: known by the larger
      {0.5f, 2.5f, -1, 1.0f},      // z1 -5, z2 5: unknown by the larger
      {1.0f, 4, 0, 0.7777778f},    // z 2 either way
      {2.0f, 12, -1, 1.0f},        // z1 13, z2 8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "q " << c.q << ", v " << c.v);
    Group group(1, 3, 3);
    group.setType(0, 0, {0, 0, 0}, 10, 1, 20);
    group.coeff[0] = c.q;
    EXPECT_GE(group.cycle1({c.v, c.v, c.v}), 0);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], c.type);
    EXPECT_NEAR(group.l.classification[E_RC_CONFIDENCE], c.confidence, 1e-6f);
  }
  // A coefficient that is no finite number above 0 refuses the cycle.
  for (float q : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    Group group(1, 3, 3);
    group.setType(0, 0, {0, 0, 0}, 10, 1, 20);
    group.coeff[0] = q;
    EXPECT_EQ(group.cycle1({4, 4, 4}), E_RC_STATS_COEFFICIENT_ERROR) << q;
  }
}

TEST(SignatureInference, ConfidenceAndKnownCycles) {
  EXPECT_EQ(cycleConfidence(1.5f, 5), 0.75f);
  EXPECT_EQ(cycleConfidence(1.5f, 19), 0.875f);
  EXPECT_EQ(cycleConfidence(-6.0f, 19), 0.0f);  // would be -1 unclamped
  EXPECT_EQ(cycleConfidence(-2.1213f, 3), 1.0f);
  EXPECT_EQ(cycleConfidence(0.0f, 0), 1.0f);
  EXPECT_EQ(cycleConfidence(3.0f, 40), 0.5f);
  EXPECT_EQ(cycleConfidence(0.0f, std::numeric_limits<int32_t>::max()), 1.0f);  // no overflow of w + 1
  struct Case {
    float maxZ, averageZ;
    bool known;
  } cases[] = {{5, 1.9f, true}, {5, 2.0f, false}, {2.99f, 100, true}, {3, 1.99f, true},
               {6.99f, 1.99f, true}, {7, 0, false}, {0, 0, true}};
  for (const auto& c : cases) EXPECT_EQ(isKnownCycle(c.maxZ, c.averageZ), c.known) << c.maxZ << " " << c.averageZ;
}

TEST(SignatureInference, LengthOptions) {
  struct Case {
    const char* name;
    int feedMs;
    V sig, cycle;
    float mean, sd;
    int status;
    V sigAfter;
    float meanAfter;
  } cases[] = {
      {"late start matches the end", 1000, {0, 1, 2}, {9, 0, 1, 2}, 1, 1, 2, {0, 1, 2}, 0.5f},
      {"early end matches the start", 1000, {0, 1, 2}, {0, 1, 2, 9}, 1, 1, 2, {0, 1, 2}, 0.5f},
      {"a tie goes to the end", 1000, {0, 0, 0}, {1, 0, 0, 1}, 1, 1, 2, {0, 0, 0.5f}, 1.0f},
      {"short cycle against the end", 1000, {9, 0, 1, 2}, {0, 1, 2}, 1, 1, 2, {9, 0, 1, 2}, 0.5f},
      {"short cycle against the start", 1000, {0, 1, 2, 9}, {0, 1, 2}, 1, 1, 2, {0, 1, 2, 9}, 0.5f},
      {"two past one second: full lengths", 1000, {0, 1, 2}, {9, 9, 0, 1, 2}, 100, 10, 0, {0, 1, 2}, 100},
      {"five at 200 ms is within a second", 200, {0, 1, 2}, {9, 9, 9, 9, 9, 0, 1, 2}, 100, 10, 2, {0, 1, 2}, 50},
      {"five at 250 ms is not", 250, {0, 1, 2}, {9, 9, 9, 9, 9, 0, 1, 2}, 100, 10, 0, {0, 1, 2}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(1, 3, 3, c.feedMs);
    group.setType(0, 0, c.sig, c.mean, c.sd, 1);
    EXPECT_EQ(group.cycle1(c.cycle), c.status);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], 0.0f);
    EXPECT_EQ(group.signatureOf(0, 0), c.sigAfter);
    EXPECT_EQ(group.mean(0, 0), c.meanAfter);
    EXPECT_EQ(group.l.meta[0], c.status == 2 ? 2 : 1);
  }
}

// A normal type on one channel that the far-apart test waves do not match.
Group storeGroup(int clusterLimit, int storedWaves) {
  Group group(1, 3, clusterLimit);
  group.setType(0, 0, {0, 0, 0}, 1, 1, 20);
  for (int w = 0; w < storedWaves; ++w) {
    const float v = 100.0f * static_cast<float>(w + 1);
    group.storeWave(w, 0, {v, v, v});
  }
  return group;
}

TEST(SignatureInference, WaveStore) {
  {
    SCOPED_TRACE("first unknown");
    Group group = storeGroup(3, 0);
    EXPECT_EQ(group.cycle1({50, 50, 50, 50}), E_RC_WAVE_UPDATED);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], -1.0f);
    EXPECT_EQ(group.l.classification[E_RC_CONFIDENCE], 1.0f);
    EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 1);
    EXPECT_EQ(group.l.wavesInfo[0], 4);
    EXPECT_EQ(group.l.waves[waveOffset(0, 0) + 3], 50.0f);
  }
  {
    SCOPED_TRACE("the tenth wave without a new type");
    Group group = storeGroup(3, 9);
    EXPECT_EQ(group.cycle1({50, 50, 50}), E_RC_STATUS_SUCCESS);
    EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 10);
    EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 1);
  }
  {
    SCOPED_TRACE("twenty waves drop to fifteen");
    Group group = storeGroup(3, 19);
    EXPECT_EQ(group.cycle1({50, 50, 50, 50}), E_RC_WAVE_UPDATED);
    EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 15);
    EXPECT_EQ(group.l.length[E_RC_SINGATUREINFO_LEN], 1);
    EXPECT_EQ(group.l.waves[waveOffset(0, 0)], 600.0f);  // the old sixth wave
    EXPECT_EQ(group.l.wavesInfo[14], 4);                 // the new one, last
    EXPECT_EQ(group.l.waves[waveOffset(0, 14) + 3], 50.0f);
    for (int w = 15; w < 20; ++w) {
      EXPECT_EQ(group.l.wavesInfo[static_cast<std::size_t>(w)], 0);
      EXPECT_EQ(group.l.waves[waveOffset(0, w)], 0.0f);
    }
  }
  {
    SCOPED_TRACE("no room for more types");
    Group group = storeGroup(1, 0);
    EXPECT_EQ(group.cycle1({50, 50, 50}), E_RC_STATUS_SUCCESS);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], -1.0f);
    EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 0);
  }
  {
    SCOPED_TRACE("an unknown cycle longer than a wave row");
    Group group = storeGroup(3, 2);
    const std::vector<float> before = group.l.waves;
    EXPECT_EQ(group.cycle1(V(31, 50.0f)), E_RC_STATUS_SUCCESS);
    EXPECT_EQ(group.l.classification[E_RC_CLASSIFIATION], -1.0f);
    EXPECT_EQ(group.l.classification[E_RC_CONFIDENCE], 1.0f);
    EXPECT_EQ(group.l.length[E_RC_WAVEINFO_LEN], 2);
    EXPECT_EQ(group.l.waves, before);
    EXPECT_EQ(group.g.inferCounter, 0);
  }
}

TEST(SignatureInference, ModelGuards) {
  struct Case {
    const char* name;
    void (*spoil)(Group&);
    int status;
  } cases[] = {
      {"no type", [](Group& g) { g.l.length[E_RC_SINGATUREINFO_LEN] = 0; }, E_RC_INFOLENGH_NOT_ALLOCATED},
      {"more types than the arrays", [](Group& g) { g.l.length[E_RC_SINGATUREINFO_LEN] = 4; }, E_RC_INFOLENGH_NOT_ALLOCATED},
      {"more waves than the store", [](Group& g) { g.l.length[E_RC_WAVEINFO_LEN] = 21; }, E_RC_WAVE_DATA_MEMORY_ERROR},
      {"overlong wave", [](Group& g) { g.storeWave(0, 0, V(31, 1.0f)); }, E_RC_EXCEED_MAX_OF_WAVE_PERIOD},
      {"overlong waveform", [](Group& g) { g.l.signatureInfo[0] = 31; }, E_RC_EXCEED_MAX_OF_WAVE_PERIOD},
      {"negative waveform length", [](Group& g) { g.l.signatureInfo[0] = -1; }, E_RC_EXCEED_MAX_OF_WAVE_PERIOD},
      {"missing coefficient", [](Group& g) { g.coeff.clear(); }, E_RC_STATS_COEFFICIENT_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(1, 3, 3);
    group.setType(0, 0, {0, 0, 0}, 1, 1, 1);
    c.spoil(group);
    EXPECT_EQ(group.cycle1({0, 0, 0}), c.status);
    EXPECT_EQ(group.g.inferCounter, 0);
  }
  Group narrow(2, 3, 3);
  EXPECT_EQ(narrow.row({1.0f}, false, true), E_RC_INFERENCE_PERIOD_ERROR);  // one value for two channels
}

}  // namespace
