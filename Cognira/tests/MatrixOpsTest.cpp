// The engine's 32-bit linear algebra: exact float results of the small
// cases, the pauses of the solve, and (where Eigen is installed) the inverse
// of random positive-definite matrices against an independent solver.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "MatrixOps.h"

#if __has_include(<Eigen/Dense>)
#include <Eigen/Dense>
#define COGNIRA_HAVE_EIGEN 1
#endif

namespace {

using namespace Cognira;

class CountingSleeper final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token = {}) override {
    EXPECT_EQ(d, std::chrono::microseconds(10));
    ++count;
    return true;
  }
  int count = 0;
};

TEST(MatrixOps, CholeskyInverseAndPositiveTestOnSmallCases) {
  Matrix a{{4, 2}, {2, 3}};
  Vector p;
  choldcl(a, p);
  EXPECT_EQ(p, (Vector{2.0f, 1.4142135f}));
  EXPECT_EQ(a[1][0], 1.0f);
  EXPECT_EQ(a[0][1], 2.0f);  // upper triangle untouched

  Matrix out(2, Vector(2));
  inv(Matrix{{4, 2}, {2, 3}}, out);
  EXPECT_EQ(out, (Matrix{{0.375f, -0.24999999f}, {-0.24999999f, 0.49999997f}}));

  Matrix bad{{1, 2}, {2, 1}};
  EXPECT_EQ(isPositive(bad), 0);
  EXPECT_EQ(bad[0][0], 1.0f);
  EXPECT_EQ(bad[1][1], 1.0f);
  Matrix good{{4, 2}, {2, 3}};
  EXPECT_EQ(isPositive(good), 1);
  EXPECT_EQ(good, (Matrix{{4, 2}, {1, 3}}));  // strict lower triangle holds the factor
}

TEST(MatrixOps, PausesAreCountedPerStepAndOffWithoutSleeper) {
  CountingSleeper sleeper;
  Matrix a{{4, 2, 0}, {2, 3, 0}, {0, 0, 5}};
  EXPECT_EQ(isPositive(a, SolvePause{&sleeper}), 1);
  EXPECT_EQ(sleeper.count, 6);  // one per (i, j ≥ i)
  sleeper.count = 0;
  Matrix out(3, Vector(3));
  inv(a, out, SolvePause{&sleeper});
  // zeroing 3 rows + product (3 rows + 3 columns j > i) + mirror 3 rows
  EXPECT_EQ(sleeper.count, 3 + 3 + 3 + 3);
}

TEST(MatrixOps, DeterminantByPivotedLu) {
  Matrix a{{1, 2}, {3, 4}};
  EXPECT_EQ(fastDet(a), -1.9999999f);  // one exchange, 32-bit rounding
  Matrix z{{0, 0}, {0, 0}};
  EXPECT_EQ(fastDet(z), 0.0f);
  Matrix b{{2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
  EXPECT_EQ(fastDet(b), 24.0f);
  std::vector<int> P;
  Matrix c{{0, 1}, {1, 0}};
  EXPECT_EQ(MLUP(c, 2, 1e-8f, P), 1);
  EXPECT_EQ(P, (std::vector<int>{1, 0, 3}));
}

TEST(MatrixOps, ProductsWindowsAndShapes) {
  EXPECT_EQ(pred1(Matrix{{1, 0}, {0, 1}, {2, 3}}, Vector{1, 1, 1}), (Vector{3, 4}));
  Vector buff{1, 2, 3, 4, 5, 6};
  updateBuff(buff, Vector{7, 8});
  EXPECT_EQ(buff, (Vector{3, 4, 5, 6, 7, 8}));
  updateBuff(buff, Vector(7, 1.0f));  // longer than the buffer: refused
  EXPECT_EQ(buff, (Vector{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(mul2D2D(Matrix{{1, 2}, {3, 4}}, Matrix{{5}, {6}}), (Matrix{{17}, {39}}));
  EXPECT_EQ(T2D(Matrix{{1, 2, 3}}), (Matrix{{1}, {2}, {3}}));
  EXPECT_EQ(eyeL(3, 2), (Matrix{{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(norm1D(Vector{3, 4}), 5.0f);
}

// A 4 × 4 case where the order of every sum and the true divisions show in
// the low bits; the expected values come from a separate step-by-step
// 32-bit emulation.
TEST(MatrixOps, InverseOfALargerMatrixIsBitExact) {
  struct Case {
    Matrix A, inverse;
  };
  const Case cases[] = {
      {{{4, 1, 0.5f, 0.25f}, {1, 3, 0.3f, 0.2f}, {0.5f, 0.3f, 2, 0.1f}, {0.25f, 0.2f, 0.1f, 1.5f}},
       {{0.280376911f, -0.0857888758f, -0.0556468368f, -0.031581182f},
        {-0.0857888758f, 0.367301106f, -0.0320209116f, -0.0325406119f},
        {-0.0556468368f, -0.0320209116f, 0.519770205f, -0.0211074222f},
        {-0.031581182f, -0.0325406119f, -0.0211074222f, 0.677676201f}}},
      {{{2, 0.2f, 0.15f, -0.6f}, {0.2f, 4, -0.45f, -0.35f}, {0.15f, -0.45f, 2.5f, -0.2f},
        {-0.6f, -0.35f, -0.2f, 4}},
       {{0.527212322f, -0.0230940729f, -0.0297437627f, 0.0755739436f},
        {-0.0230940729f, 0.258637309f, 0.0496723764f, 0.0216502659f},
        {-0.0297437627f, 0.0496723764f, 0.412365913f, 0.0205030665f},
        {0.0755739436f, 0.0216502659f, 0.0205030665f, 0.264255613f}}},
  };
  for (const Case& c : cases) {
    Matrix out(4, Vector(4));
    inv(c.A, out);
    EXPECT_EQ(out, c.inverse) << c.A[0][0];
  }
}

// Sums run from the first index up; the other way round gives other bits.
TEST(MatrixOps, ProductsAndNormSumInIndexOrder) {
  EXPECT_EQ(pred1(Matrix{{1}, {1e8f}, {-1e8f}}, Vector{1, 1, 1}), (Vector{0}));
  EXPECT_EQ(mul2D1D(Matrix{{1, 1e8f, -1e8f}}, Vector{1, 1, 1}), (Vector{0}));
  EXPECT_EQ(norm1D(Vector{5.7f, 6.8f, 9.6f, 1.0f}), 13.1106825f);
}

TEST(MatrixOps, ZeroPivotAndPivotTies) {
  Matrix flat{{1, 1}, {1, 1}};  // the second diagonal value is exactly 0
  EXPECT_EQ(isPositive(flat), 0);
  // Equal magnitudes in a column: the first row stays the pivot.
  Matrix tie{{1, 2}, {-1, 3}};
  std::vector<int> P;
  EXPECT_EQ(MLUP(tie, 2, 1e-8f, P), 1);
  EXPECT_EQ(P, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tie, (Matrix{{1, 2}, {-1, 5}}));
  // A pivot below the tolerance stops the decomposition.
  Matrix tiny{{1e-9f, 0}, {0, 1}};
  EXPECT_EQ(MLUP(tiny, 2, 1e-8f, P), 0);
}

#ifdef COGNIRA_HAVE_EIGEN
TEST(MatrixOps, InverseOfRandomPositiveDefiniteMatricesMatchesEigen) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int n : {1, 2, 5, 17, 64}) {
    Eigen::MatrixXf g(n, n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) g(r, c) = dist(rng);
    Eigen::MatrixXf spd = g * g.transpose() + Eigen::MatrixXf::Identity(n, n) * static_cast<float>(n);
    Matrix A(static_cast<std::size_t>(n), Vector(static_cast<std::size_t>(n)));
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) A[r][c] = spd(r, c);
    Matrix out(A.size(), Vector(A.size()));
    inv(A, out);
    Eigen::MatrixXf ours(n, n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) ours(r, c) = out[r][c];
    Eigen::MatrixXf product = ours * spd;
    EXPECT_LT((product - Eigen::MatrixXf::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-3f) << n;
    Eigen::MatrixXd reference = spd.cast<double>().inverse();
    EXPECT_LT((ours.cast<double>() - reference).norm() / reference.norm(), 1e-4) << n;
  }
}
#endif

}  // namespace
