// Initialisation of a group's running state, the limits and the version.
#include <gtest/gtest.h>

#include "Limits.h"
#include "SignatureGroup.h"

namespace {

using namespace SignatureTest;

// The last three fields count only where status is 0. The test skips them for a refused set of
// arguments, so the zeros in those rows are never compared.
struct InitCase {
  const char* name;
  int channels, period, feedMs;
  float rcLevel;
  int status;
  float threshold, feed;
  int maxIndexDistance;
};

// A period from 31 to 50 fits the training limit but not a waveform row of 30 and gets the wave
// error; 0 and 51 get the training error. A level of 0.5 is raised to a threshold of 1. The index
// distance equals 3 divided by the feed in seconds: 3 / 0.25 = 12, and 3 / 0.4 = 7.5 becomes 8.
TEST(SignatureInit, ChecksAndDerivedSettings) {
  const InitCase cases[] = {
      {"largest group", 50, 30, 1000, 5.0f, 0, 5.0f, 1.0f, 3},
      {"period past a signature row", 50, 50, 1000, 5.0f, E_RC_EXCEED_MAX_OF_WAVE_PERIOD, 0, 0, 0},
      {"period 31", 4, 31, 1000, 5.0f, E_RC_EXCEED_MAX_OF_WAVE_PERIOD, 0, 0, 0},
      {"51 channels", 51, 10, 1000, 5.0f, E_RC_EXCEED_MAX_OF_CHANNEL, 0, 0, 0},
      {"negative channels", -1, 10, 1000, 5.0f, E_RC_EXCEED_MAX_OF_CHANNEL, 0, 0, 0},
      {"period 51", 4, 51, 1000, 5.0f, E_RC_EXCEED_MAX_OF_TRAIN_PERIOD, 0, 0, 0},
      {"period 0", 4, 0, 1000, 5.0f, E_RC_EXCEED_MAX_OF_TRAIN_PERIOD, 0, 0, 0},
      {"feed 0", 4, 10, 0, 5.0f, E_RC_AI_FEED_RATE_COULD_NOT_ZERO, 0, 0, 0},
      {"low level", 4, 10, 1000, 0.5f, 0, 1.0f, 1.0f, 3},
      {"feed 400", 4, 10, 400, 5.0f, 0, 5.0f, 0.4f, 8},
      {"feed 250", 4, 10, 250, 5.0f, 0, 5.0f, 0.25f, 12},
      {"feed 100", 4, 10, 100, 5.0f, 0, 5.0f, 0.1f, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ROOTCAUSE_GLOBAL g{};
    // Leftovers planted before the call: without them the zero checks at the end of the loop would
    // pass on a fresh struct even if initialisation cleared nothing.
    g.inferCounter = 7;
    g.currentCycle[3][5] = 1.0f;
    EXPECT_EQ(initRootCause(c.channels, c.period, 4, c.feedMs, c.rcLevel, g), c.status);
    EXPECT_EQ(g.initRCFlag, c.status == 0);
    EXPECT_EQ(g.clusterLimit, 4);  // stored even when a check fails
    EXPECT_EQ(quorVex_RC_GetClusterLimit(g), 4);
    if (c.status != 0) continue;
    EXPECT_EQ(g.threshold, c.threshold);
    EXPECT_EQ(g.aiFeedRate, c.feed);
    EXPECT_EQ(g.maxIndexDistance, c.maxIndexDistance);
    EXPECT_EQ(g.intTotalChannels, c.channels);
    EXPECT_EQ(g.cyclePeriod, c.period);
    EXPECT_EQ(g.inferCounter, 0);
    EXPECT_EQ(g.currentCycle[3][5], 0.0f);
  }
}

// Each row carries 51 values, matching the requested channel count, so the refusal comes from the
// failed initialisation and not from the row's width. Both the inference and the training path are
// tried.
TEST(SignatureInit, FailedInitialisationRefusesEveryAnalysisCall) {
  Group group(51, 10, 3);
  EXPECT_EQ(group.initStatus, E_RC_EXCEED_MAX_OF_CHANNEL);
  EXPECT_EQ(group.row(std::vector<float>(51, 0.0f), true, false), E_RC_NOT_INITIATED);
  EXPECT_EQ(group.row(std::vector<float>(51, 0.0f), false, true), E_RC_NOT_INITIATED);
}

TEST(SignatureInit, LimitsVersionAndArrayShapes) {
  EXPECT_EQ(quorVex_RC_GetMaxNofChannels(), 50);
  EXPECT_EQ(quorVex_RC_GetMaxOfPeriodLen(), 50);
  EXPECT_EQ(quorVex_RC_GetMaxOfWavePeriod(), 30);
  EXPECT_EQ(quorVex_RC_GetMaxOfWaveCycleRows(), 20);
  EXPECT_EQ(GetRootCauseVersion(), "00.02.01 - SDK");
  EXPECT_EQ(GetRootCauseVersion().size(), 14u);

  // The zero in the middle checks that an empty row keeps its place, so later rows are not
  // shifted.
  const int32_t lens[] = {2, 0, 5};
  const auto rows = allocVariable2D(lens);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], std::vector<float>(2, 0.0f));
  EXPECT_TRUE(rows[1].empty());
  EXPECT_EQ(rows[2], std::vector<float>(5, 0.0f));

  // Four channels and three types differ on purpose, so a size built from the wrong factor shows
  // up. The wave store depends on the channels but not on the cluster limit: 4 x 20 x 30 = 2400.
  const auto l = makeRootCauseLocal(4, 3);
  EXPECT_EQ(l.signature.size(), 3u * 4u * 30u);
  EXPECT_EQ(l.stats.size(), 3u * 4u * 2u);
  EXPECT_EQ(l.waves.size(), 4u * 20u * 30u);
  EXPECT_EQ(l.wavesInfo.size(), 20u);
  EXPECT_EQ(l.meta.size(), 3u);
  EXPECT_EQ(l.signatureInfo.size(), 3u);
  EXPECT_EQ(getRootCausePoint()->initRCFlag, false);
}

}  // namespace
