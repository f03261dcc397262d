// Training: the accumulated sums, the solve and the bound limits against
// values computed by hand in 32-bit floats, and the singular path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "ModelFiles.h"
#include "NumberText.h"
#include "Tables.h"
#include "Training.h"

namespace {

using namespace Cognira;

Settings settings_for(int channels, int hDim, int tDim, double sigma = 4) {
  Settings s;
  s.SplitCounter = hDim;
  s.TrainingSecs = tDim;
  s.BoundsLimit = true;
  for (int i = 0; i < channels; ++i) {
    ChannelSettings c;
    c.ChanName = std::string("c").append(std::to_string(i));
    c.Group = 1;
    c.MeanCalGain = c.StdCalGain = 0.5;
    c.SigmaWarn = sigma;
    s.Channels.push_back(c);
  }
  return s;
}

// Runs the training steps over `samples` (one row per cycle, one value per
// channel; every channel in group 1) up to the solving cycle.
TrainingResult train(const RunTables& t, Trainer& trainer, const std::vector<Vector>& samples) {
  std::vector<Vector> grouped, prev;
  for (int c = 0; c <= t.tDim; ++c) {
    prev = c == 0 ? std::vector<Vector>{samples[0]} : grouped;
    grouped = {samples[static_cast<std::size_t>(c)]};
    trainer.step(c, samples[static_cast<std::size_t>(c)], grouped, prev);
  }
  return trainer.solve({});
}

std::string text_of(const Matrix& m) { return model_array_to_bytes(FtoS2D(m)); }

TEST(Training, OneChannelGolden) {
  RunMode mode;
  mode.train = true;
  RunTables t = build_tables(settings_for(1, 1, 5), mode);
  Trainer trainer(t);
  TrainingResult r = train(t, trainer, {{1}, {2}, {3}, {4}, {5}, {6}});
  EXPECT_EQ(trainer.bl_stats()[0], (Vector{6, 1, 3.3333333f, 2.0655913f}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_FALSE(r.groups[0].singular);
  EXPECT_EQ(text_of(r.groups[0].P), "[4.000600]");
  EXPECT_EQ(text_of(r.groups[0].model), "[1.320635]");
  EXPECT_EQ(text_of(r.bound_limit), "[14.262375,-7.262375]");
}

TEST(Training, TwoChannelGolden) {
  RunMode mode;
  mode.train = true;
  RunTables t = build_tables(settings_for(2, 1, 6), mode);
  Trainer trainer(t);
  TrainingResult r = train(t, trainer, {{1, 10}, {2, 9}, {3, 8}, {4, 7}, {5, 6}, {6, 5}, {7, 4}});
  EXPECT_EQ(text_of(r.groups[0].model), "[1.088832,-0.089738][0.092025,0.908275]");
  EXPECT_EQ(text_of(r.bound_limit), "[16.360514,-8.360515][19.360514,-5.360514]");
  EXPECT_EQ(r.groups[0].BMat.size(), 2u);
}

// Two channels over a window of two samples: sums of several terms, so the
// summation orders of the accumulation and of the solve show in the low
// bits. Expected values from a separate step-by-step 32-bit emulation.
TEST(Training, WindowOfTwoSamplesIsBitExact) {
  RunMode mode;
  mode.train = true;
  RunTables t = build_tables(settings_for(2, 2, 9, 3), mode);
  Trainer trainer(t);
  const Vector a{1.5f, 2.25f, 3.1f, 2.7f, 1.9f, 2.2f, 3.3f, 2.8f, 2.0f, 2.6f};
  const Vector b{10, 9.5f, 8.7f, 9.9f, 10.4f, 9.1f, 8.8f, 9.6f, 10.2f, 9.3f};
  std::vector<Vector> samples;
  for (std::size_t i = 0; i < a.size(); ++i) samples.push_back({a[i], b[i]});
  TrainingResult r = train(t, trainer, samples);
  ASSERT_FALSE(r.groups[0].singular);
  EXPECT_EQ(r.groups[0].P, (Matrix{{0.254147679f, 0.879241467f, 0.244361684f, 0.90096885f},
                                   {0.879241467f, 3.21643877f, 0.881453931f, 3.23269653f},
                                   {0.244361684f, 0.881453931f, 0.309209317f, 1.11105561f},
                                   {0.90096885f, 3.23269653f, 1.11105561f, 4.22420406f}}));
  EXPECT_EQ(r.groups[0].model, (Matrix{{-0.866317153f, 0.299056053f},
                                       {0.168753341f, -0.0261424184f},
                                       {0.267250061f, 1.19010544f},
                                       {0.260694504f, 0.632200241f}}));
  EXPECT_EQ(trainer.bl_stats()[1], (Vector{10.3999996f, 8.69999981f, 9.60000038f, 0.596284688f}));
  EXPECT_EQ(r.bound_limit, (Matrix{{5.20893621f, -0.408936501f}, {12.1888638f, 6.91113567f}}));
}

TEST(Training, RidgeOnlyCasesGiveZeroModels) {
  RunMode mode;
  mode.train = true;
  {  // tDim 0: the first cycle solves.
    RunTables t = build_tables(settings_for(1, 2, 0), mode);
    Trainer trainer(t);
    TrainingResult r = train(t, trainer, {{7.5f}});
    EXPECT_EQ(r.groups[0].P, (Matrix{{1e-4f, 0}, {0, 1e-4f}}));
    EXPECT_EQ(text_of(r.groups[0].model), "[0.000000][0.000000]");
    EXPECT_EQ(r.bound_limit, (Matrix{{7.5f + 1e-5f, 7.5f - 1e-5f}}));
  }
  {  // All channels at 0: the ridge is added one cycle at a time.
    RunTables t = build_tables(settings_for(3, 2, 4), mode);
    Trainer trainer(t);
    TrainingResult r = train(t, trainer, std::vector<Vector>(5, Vector(3, 0.0f)));
    float ridge = 0;
    for (int i = 0; i < 5; ++i) ridge += 1e-4f;
    ASSERT_EQ(r.groups[0].P.size(), 6u);
    EXPECT_EQ(r.groups[0].P[3][3], ridge);
    EXPECT_EQ(r.groups[0].P[3][2], 0.0f);
    EXPECT_EQ(r.groups[0].model.size(), 6u);
    EXPECT_EQ(r.groups[0].model[0].size(), 3u);
    for (const auto& row : r.groups[0].model) EXPECT_EQ(row, Vector(3, 0.0f));
  }
}

TEST(Training, SingularMatrixGivesFallBackModelAndDiagnosis) {
  GroupModel g = Trainer::solve_group(Matrix{{1, 2}, {2, 1}}, Matrix{{1, 0}, {0, 1}}, 1, {});
  ASSERT_TRUE(g.singular);
  EXPECT_EQ(g.model, (Matrix{{0}, {1}}));
  EXPECT_EQ(g.P, (Matrix{{1, 2}, {2, 1}}));
  EXPECT_EQ(g.Smodel_singular, (Matrix{{1, 2}, {2, 1}}));
  EXPECT_EQ(format_e(g.det), "-3.000000e+00");
}

// A reading that would make the running deviation pass the 32-bit range is
// left out of the statistics (the rest of the step takes it: its window is
// normalised); the limits stay finite.
TEST(Training, AReadingThatWouldMakeTheStatisticsInfiniteIsLeftOutOfThem) {
  RunMode mode;
  mode.train = true;
  RunTables t = build_tables(settings_for(1, 1, 6), mode);
  Trainer trainer(t);
  const float top = 1.5e19f;
  std::vector<Vector> grouped, prev;
  const std::vector<float> samples{1, 2, 3, top, -top, 4, 5};
  std::vector<bool> dropped;
  for (int c = 0; c <= t.tDim; ++c) {
    prev = c == 0 ? std::vector<Vector>{{samples[0]}} : grouped;
    grouped = {{samples[static_cast<std::size_t>(c)]}};
    trainer.step(c, grouped[0], grouped, prev);
    dropped.push_back(trainer.dropped()[0]);
    for (float v : trainer.bl_stats()[0]) EXPECT_TRUE(std::isfinite(v)) << c;
  }
  EXPECT_EQ(dropped, (std::vector<bool>{false, false, false, false, true, false, false}));
  TrainingResult r = trainer.solve({});
  EXPECT_FALSE(first_non_finite(r, t).has_value());
  // The backstop names the channel and the file of a value that is not finite.
  r.bound_limit[0][0] = INFINITY;
  EXPECT_EQ(first_non_finite(r, t), "channel c0 (bound_limit)");
  r.bound_limit[0][0] = 0;
  r.groups[0].P[0][0] = NAN;
  EXPECT_EQ(first_non_finite(r, t), "channel c0 (P_1)");
}

TEST(Training, MatrixBytesGrowWithTheSquareOfTheWindowAndSaturate) {
  EXPECT_EQ(group_matrix_bytes(1, 1), 4u * (6 + 4));
  EXPECT_EQ(group_matrix_bytes(6, 4), 4u * (6 * 24 * 24 + 4 * 24 * 6));
  EXPECT_GT(group_matrix_bytes(1, 30000), kMaxMatrixBytes);
  EXPECT_EQ(group_matrix_bytes(2147483647, 2147483647), UINT64_MAX);
  EXPECT_EQ(group_matrix_bytes(0, 5), 0u);
}

}  // namespace
