// The engine's 32-bit linear algebra: exact float results of the small
// cases, the pauses of the solve, and (where Eigen is installed) the inverse
// of random positive-definite matrices against an independent solver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>

#include "MatrixOps.h"
#include "ReferenceSolve.h"
#include "Training.h"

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

// The flat solve against the element-by-element reference: every value the
// same bit for bit (two values that are not numbers count as the same),
// on accumulated matrices as training builds them, of odd and even sizes.
bool same_bits(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint32_t x = 0, y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

::testing::AssertionResult same_matrix(const Matrix& got, const Matrix& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << got.size() << " rows, not " << want.size();
  for (std::size_t r = 0; r < got.size(); ++r) {
    if (got[r].size() != want[r].size()) return ::testing::AssertionFailure() << "row " << r << " length";
    for (std::size_t c = 0; c < got[r].size(); ++c) {
      if (!same_bits(got[r][c], want[r][c]))
        return ::testing::AssertionFailure() << "(" << r << ", " << c << "): " << got[r][c] << " vs " << want[r][c];
    }
  }
  return ::testing::AssertionSuccess();
}

// n windows of sf values (normalised, as the trainer takes them) summed as
// outer products, plus the ridge of every cycle; B with m rows.
struct Accumulated {
  Matrix P, B;
};
Accumulated accumulate(std::size_t sf, std::size_t m, int cycles, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(10.0f, 3.0f);
  Accumulated a{Matrix(sf, Vector(sf, 0.0f)), Matrix(m, Vector(sf, 0.0f))};
  for (int c = 0; c < cycles; ++c) {
    Vector u(sf);
    for (float& x : u) x = d(rng);
    const float s = norm1D(u);
    for (float& x : u) x *= 1.0f / s;
    for (std::size_t i = 0; i < sf; ++i)
      for (std::size_t j = 0; j < sf; ++j) a.P[i][j] += u[i] * u[j];
    for (std::size_t i = 0; i < sf; ++i) a.P[i][i] += 1e-4f;
    for (std::size_t j = 0; j < m; ++j) {
      const float y = d(rng) / s;
      for (std::size_t i = 0; i < sf; ++i) a.B[j][i] += u[i] * y;
    }
  }
  return a;
}

TEST(MatrixOps, FlatSolveIsBitIdenticalToTheElementByElementSteps) {
  for (std::size_t sf : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 31u, 64u, 97u}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE("sf " + std::to_string(sf) + " seed " + std::to_string(seed));
      // Few cycles leave the smaller sizes near singular, more make them
      // well conditioned: both kinds of sums.
      const Accumulated acc = accumulate(sf, 3, static_cast<int>(seed == 1 ? sf / 2 + 1 : 3 * sf + 5), seed);
      Matrix a = acc.P, ref_a = acc.P;
      Vector p, ref_p;
      choldcl(a, p);
      CogniraReference::choldcl(ref_a, ref_p);
      EXPECT_TRUE(same_matrix(a, ref_a));
      EXPECT_TRUE(same_matrix({p}, {ref_p}));

      Matrix l(sf, Vector(sf)), ref_l(sf, Vector(sf));
      choldcsl(acc.P, l);
      CogniraReference::choldcsl(acc.P, ref_l);
      EXPECT_TRUE(same_matrix(l, ref_l));

      Matrix out(sf, Vector(sf)), ref_out(sf, Vector(sf));
      inv(acc.P, out);
      CogniraReference::inv(acc.P, ref_out);
      EXPECT_TRUE(same_matrix(out, ref_out));

      Matrix tested = acc.P, ref_tested = acc.P;
      EXPECT_EQ(isPositive(tested), CogniraReference::isPositive(ref_tested));
      EXPECT_TRUE(same_matrix(tested, ref_tested));

      const GroupModel g = Trainer::solve_group(acc.P, acc.B, 3, {});
      const GroupModel ref_g = CogniraReference::solve_group(acc.P, acc.B, 3);
      EXPECT_EQ(g.singular, ref_g.singular);
      EXPECT_TRUE(same_matrix(g.model, ref_g.model));
      EXPECT_TRUE(same_matrix(g.BMat, ref_g.BMat));
      EXPECT_TRUE(same_matrix(g.P, ref_g.P));
    }
  }
}

// A symmetric matrix that is not positive definite: the test stops at the
// same row with the same part of the factor, the factorisation goes on
// through values that are not numbers, and the singular path gives the
// same diagnosis; the pauses are the same in number.
TEST(MatrixOps, FlatSolveOfANonPositiveMatrixMatchesTheSteps) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (std::size_t n : {3u, 6u, 9u, 33u}) {
    SCOPED_TRACE("n " + std::to_string(n));
    Matrix A(n, Vector(n));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) A[i][j] = A[j][i] = d(rng);
      A[i][i] = i + 1 == n / 2 ? -0.5f : 4.0f + d(rng);  // fails at row n/2 - 1
    }
    CountingSleeper sleeper, ref_sleeper;
    Matrix tested = A, ref_tested = A;
    EXPECT_EQ(isPositive(tested, SolvePause{&sleeper}), 0);
    EXPECT_EQ(CogniraReference::isPositive(ref_tested, SolvePause{&ref_sleeper}), 0);
    EXPECT_EQ(sleeper.count, ref_sleeper.count);
    EXPECT_TRUE(same_matrix(tested, ref_tested));

    Matrix a = A, ref_a = A;
    Vector p, ref_p;
    choldcl(a, p);
    CogniraReference::choldcl(ref_a, ref_p);
    EXPECT_TRUE(same_matrix(a, ref_a));
    EXPECT_TRUE(same_matrix({p}, {ref_p}));

    const Matrix B(2, Vector(n, 0.25f));
    sleeper.count = ref_sleeper.count = 0;
    const GroupModel g = Trainer::solve_group(A, B, 2, SolvePause{&sleeper});
    const GroupModel ref_g = CogniraReference::solve_group(A, B, 2, SolvePause{&ref_sleeper});
    EXPECT_EQ(sleeper.count, ref_sleeper.count);
    ASSERT_TRUE(g.singular);
    EXPECT_TRUE(same_bits(g.det, ref_g.det));
    EXPECT_TRUE(same_matrix(g.Smodel_singular, ref_g.Smodel_singular));
    EXPECT_TRUE(same_matrix(g.model, ref_g.model));
  }
  // A positive-definite one: the whole solve pauses as often.
  const Accumulated acc = accumulate(11, 2, 40, 9);
  CountingSleeper sleeper, ref_sleeper;
  (void)Trainer::solve_group(acc.P, acc.B, 2, SolvePause{&sleeper});
  (void)CogniraReference::solve_group(acc.P, acc.B, 2, SolvePause{&ref_sleeper});
  EXPECT_EQ(sleeper.count, ref_sleeper.count);
  EXPECT_GT(sleeper.count, 0);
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
