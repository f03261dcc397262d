#include "MatrixOps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Logging_Core/Logger.h"

namespace Cognira {

namespace matrix_ops {
namespace {

constexpr const char* kColinear = "Possible Co-linear!";

// The scalar product of a row with a vector, summed from 0 upward.
float dot(const Vector& row, const Vector& v) {
  std::size_t n = row.size();
  if (n != v.size()) {
    std::fputs("mismatch vector length in dotProduct\n", stderr);
    if (v.size() < n) n = v.size();
  }
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += row[i] * v[i];
  return sum;
}

// acc[j] −= c_q × r_q[j] for j in [from, to), the four terms in q's order:
// each value is loaded and stored once per four terms.
void subtract_four(float* __restrict acc, std::size_t from, std::size_t to, const float* r0, float c0,
                   const float* r1, float c1, const float* r2, float c2, const float* r3, float c3) {
  for (std::size_t j = from; j < to; ++j) {
    float v = acc[j];
    v -= c0 * r0[j];
    v -= c1 * r1[j];
    v -= c2 * r2[j];
    v -= c3 * r3[j];
    acc[j] = v;
  }
}

// Row i of the elimination: lt(i, j) = A(i, j) − Σ lt(k, i) × lt(k, j) for
// j = i … n − 1, each sum over k = i − 1 down to 0 in that order, four rows
// k per pass.
void elimination_row(const FlatMatrix& A, FlatMatrix& lt, std::size_t i) {
  const std::size_t n = A.rows;
  float* __restrict s = lt.row(i);
  const float* a = A.row(i);
  for (std::size_t j = i; j < n; ++j) s[j] = a[j];
  std::size_t k = i;
  for (; k >= 4; k -= 4) {
    const float* r0 = lt.row(k - 1);
    const float* r1 = lt.row(k - 2);
    const float* r2 = lt.row(k - 3);
    const float* r3 = lt.row(k - 4);
    subtract_four(s, i, n, r0, r0[i], r1, r1[i], r2, r2[i], r3, r3[i]);
  }
  for (; k > 0; --k) {
    const float* r = lt.row(k - 1);
    const float c = r[i];
    for (std::size_t j = i; j < n; ++j) s[j] -= c * r[j];
  }
}

// Row i of the factor from its eliminated row: L[j][i] = s_ij / p[i], with
// p[i] the square root of s_ii on the diagonal.
void scale_row(FlatMatrix& lt, std::size_t i) {
  float* s = lt.row(i);
  const float p = std::sqrt(s[i]);
  s[i] = p;
  for (std::size_t j = i + 1; j < lt.cols; ++j) s[j] = s[j] / p;
}

// acc[j] += c_q × r_q[j] for j in [from, to), the four terms in q's order.
void add_four(float* __restrict acc, std::size_t from, std::size_t to, const float* r0, float c0, const float* r1,
              float c1, const float* r2, float c2, const float* r3, float c3) {
  for (std::size_t j = from; j < to; ++j) {
    float v = acc[j];
    v += c0 * r0[j];
    v += c1 * r1[j];
    v += c2 * r2[j];
    v += c3 * r3[j];
    acc[j] = v;
  }
}

void add_one(float* __restrict acc, std::size_t from, std::size_t to, const float* r, float c) {
  for (std::size_t j = from; j < to; ++j) acc[j] += c * r[j];
}

void subtract_one(float* __restrict acc, std::size_t from, std::size_t to, const float* r, float c) {
  for (std::size_t j = from; j < to; ++j) acc[j] -= c * r[j];
}

}  // namespace
}  // namespace matrix_ops

FlatMatrix flat(const Matrix& m, std::size_t cols) {
  FlatMatrix out;
  flat_into(m, cols, out);
  return out;
}

void flat_into(const Matrix& m, std::size_t cols, FlatMatrix& out) {
  out.reset(m.size(), cols);
  for (std::size_t r = 0; r < m.size(); ++r) {
    const std::size_t n = m[r].size() < cols ? m[r].size() : cols;
    for (std::size_t c = 0; c < n; ++c) out.at(r, c) = m[r][c];
  }
}

Matrix rows_of(const FlatMatrix& m) {
  Matrix out(m.rows);
  for (std::size_t r = 0; r < m.rows; ++r) out[r].assign(m.row(r), m.row(r) + m.cols);
  return out;
}

void cholesky_factor(const FlatMatrix& A, FlatMatrix& lt) {
  const std::size_t n = A.rows;
  lt.reset(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    matrix_ops::elimination_row(A, lt, i);
    if (lt.at(i, i) < 0.0f) Logger::WarningLogOnly.Print(matrix_ops::kColinear);
    matrix_ops::scale_row(lt, i);
  }
}

int positive_test(const FlatMatrix& A, FlatMatrix& lt, const SolvePause& pause, std::size_t* rows_done) {
  const std::size_t n = A.rows;
  lt.reset(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (rows_done != nullptr) *rows_done = i;
    // One pause per element (i, j ≥ i), the first before the diagonal
    // value is known, as the element-by-element elimination pauses.
    pause();
    matrix_ops::elimination_row(A, lt, i);
    if (lt.at(i, i) <= 0.0f) {
      Logger::WarningLogOnly.Print(matrix_ops::kColinear);
      std::fill(lt.row(i) + i, lt.row(i) + n, 0.0f);
      return 0;
    }
    for (std::size_t j = i + 1; j < n; ++j) pause();
    matrix_ops::scale_row(lt, i);
  }
  if (rows_done != nullptr) *rows_done = n;
  return 1;
}

void factor_inverse(const FlatMatrix& lt, FlatMatrix& linv) {
  const std::size_t n = lt.rows;
  linv.reset(n, n);
  // Row j of L⁻¹: value i < j is −(Σ L[j][k] × L⁻¹[k][i], k = i … j − 1
  // upward, from 0) / p[j]; the rows above it are done.
  for (std::size_t j = 0; j < n; ++j) {
    float* __restrict sum = linv.row(j);  // 0 up to j
    std::size_t k = 0;
    for (; k + 4 <= j; k += 4) {
      const float* r0 = linv.row(k);
      const float* r1 = linv.row(k + 1);
      const float* r2 = linv.row(k + 2);
      const float* r3 = linv.row(k + 3);
      // Each term is subtracted, as the steps do (adding the negated term
      // could differ in the sign of a zero).
      const float c0 = lt.at(k, j), c1 = lt.at(k + 1, j), c2 = lt.at(k + 2, j), c3 = lt.at(k + 3, j);
      matrix_ops::subtract_four(sum, 0, k + 1, r0, c0, r1, c1, r2, c2, r3, c3);
      // Elements k + 1 … k + 3 start their sums within the four rows.
      matrix_ops::subtract_one(sum, k + 1, k + 2, r1, c1);
      matrix_ops::subtract_one(sum, k + 1, k + 2, r2, c2);
      matrix_ops::subtract_one(sum, k + 1, k + 2, r3, c3);
      matrix_ops::subtract_one(sum, k + 2, k + 3, r2, c2);
      matrix_ops::subtract_one(sum, k + 2, k + 3, r3, c3);
      matrix_ops::subtract_one(sum, k + 3, k + 4, r3, c3);
    }
    for (; k < j; ++k) matrix_ops::subtract_one(sum, 0, k + 1, linv.row(k), lt.at(k, j));
    const float p = lt.at(j, j);
    for (std::size_t i = 0; i < j; ++i) sum[i] = sum[i] / p;
    sum[j] = 1.0f / p;
  }
}

void inverse(const FlatMatrix& A, FlatMatrix& out, const SolvePause& pause) {
  const std::size_t n = A.rows;
  // Kept for the thread's life: a matrix of a large window is a block of
  // its own pages, which a fresh allocation would map (and fault in) anew
  // at every solve.
  thread_local FlatMatrix linv, lt;
  cholesky_factor(A, lt);
  factor_inverse(lt, linv);
  // The zeroing of the upper triangle, one pause per row.
  for (std::size_t i = 0; i < n; ++i) pause();
  out.reset(n, n);
  // Row i of (L⁻¹)ᵀ L⁻¹: value j ≥ i is Σ L⁻¹[k][i] × L⁻¹[k][j] over
  // k = j … n − 1 upward; the diagonal value starts as its first square,
  // the others from 0.
  for (std::size_t i = 0; i < n; ++i) {
    // The pause after the square and one per column j > i.
    for (std::size_t j = i; j < n; ++j) pause();
    float* __restrict acc = out.row(i);
    const float d = linv.at(i, i);
    acc[i] = d * d;
    std::size_t k = i + 1;
    for (; k + 4 <= n; k += 4) {
      const float* r0 = linv.row(k);
      const float* r1 = linv.row(k + 1);
      const float* r2 = linv.row(k + 2);
      const float* r3 = linv.row(k + 3);
      matrix_ops::add_four(acc, i, k + 1, r0, r0[i], r1, r1[i], r2, r2[i], r3, r3[i]);
      matrix_ops::add_one(acc, k + 1, k + 2, r1, r1[i]);
      matrix_ops::add_one(acc, k + 1, k + 2, r2, r2[i]);
      matrix_ops::add_one(acc, k + 1, k + 2, r3, r3[i]);
      matrix_ops::add_one(acc, k + 2, k + 3, r2, r2[i]);
      matrix_ops::add_one(acc, k + 2, k + 3, r3, r3[i]);
      matrix_ops::add_one(acc, k + 3, k + 4, r3, r3[i]);
    }
    for (; k < n; ++k) matrix_ops::add_one(acc, i, k + 1, linv.row(k), linv.at(k, i));
  }
  // The mirror step, one pause per row.
  for (std::size_t i = 0; i < n; ++i) {
    pause();
    for (std::size_t j = 0; j < i; ++j) out.at(i, j) = out.at(j, i);
  }
}

FlatMatrix product(const FlatMatrix& a, const FlatMatrix& b) {
  const std::size_t m = a.rows, n = a.cols, k = b.cols;
  // Value (r, c) is Σ a(r, t) × b(t, c) over t upward: with a's columns as
  // rows, the values of a column of the result are summed side by side.
  thread_local FlatMatrix at, sums;  // kept as inverse's blocks are
  at.reset(n, m);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t t = 0; t < n; ++t) at.at(t, r) = a.at(r, t);
  sums.reset(k, m);  // column c of the result as row c
  std::size_t t = 0;
  for (; t + 4 <= n; t += 4) {
    const float* r0 = at.row(t);
    const float* r1 = at.row(t + 1);
    const float* r2 = at.row(t + 2);
    const float* r3 = at.row(t + 3);
    for (std::size_t c = 0; c < k; ++c) {
      float* __restrict acc = sums.row(c);
      const float b0 = b.at(t, c), b1 = b.at(t + 1, c), b2 = b.at(t + 2, c), b3 = b.at(t + 3, c);
      for (std::size_t r = 0; r < m; ++r) {
        float v = acc[r];
        v += r0[r] * b0;
        v += r1[r] * b1;
        v += r2[r] * b2;
        v += r3[r] * b3;
        acc[r] = v;
      }
    }
  }
  for (; t < n; ++t) {
    const float* r0 = at.row(t);
    for (std::size_t c = 0; c < k; ++c) {
      float* __restrict acc = sums.row(c);
      const float b0 = b.at(t, c);
      for (std::size_t r = 0; r < m; ++r) acc[r] += r0[r] * b0;
    }
  }
  FlatMatrix out(m, k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < m; ++r) out.at(r, c) = sums.at(c, r);
  return out;
}

// The list-of-rows forms: each copies into the flat layout, runs the step
// there and writes back what the row form promises.

void choldcl(Matrix& a, Vector& p) {
  const std::size_t n = a.size();
  FlatMatrix lt;
  cholesky_factor(flat(a, n), lt);
  p.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    p[i] = lt.at(i, i);
    for (std::size_t j = i + 1; j < n; ++j) a[j][i] = lt.at(i, j);
  }
}

void choldcsl(const Matrix& A, Matrix& a) {
  const std::size_t n = A.size();
  for (std::size_t i = 0; i < n; ++i) a[i] = A[i];
  FlatMatrix lt, linv;
  cholesky_factor(flat(A, n), lt);
  factor_inverse(lt, linv);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i <= j; ++i) a[j][i] = linv.at(j, i);
}

void inv(const Matrix& A, Matrix& a, const SolvePause& pause) {
  const std::size_t n = A.size();
  for (std::size_t i = 0; i < n; ++i) a[i] = A[i];
  FlatMatrix out;
  inverse(flat(A, n), out, pause);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i][j] = out.at(i, j);
}

int isPositive(Matrix& a, const SolvePause& pause) {
  const std::size_t n = a.size();
  FlatMatrix lt;
  std::size_t done = 0;
  const int ok = positive_test(flat(a, n), lt, pause, &done);
  for (std::size_t k = 0; k < done; ++k)
    for (std::size_t j = k + 1; j < n; ++j) a[j][k] = lt.at(k, j);
  return ok;
}

int MLUP(Matrix& A, int N, float Tol, std::vector<int>& P) {
  P.assign(static_cast<std::size_t>(N) + 1, 0);
  for (int i = 0; i <= N; ++i) P[static_cast<std::size_t>(i)] = i;
  for (int i = 0; i < N; ++i) {
    const auto ui = static_cast<std::size_t>(i);
    float maxA = 0.0f;
    std::size_t imax = ui;
    for (std::size_t k = ui; k < static_cast<std::size_t>(N); ++k) {
      float absA = std::fabs(A[k][ui]);
      if (absA > maxA) {
        maxA = absA;
        imax = k;
      }
    }
    if (maxA < Tol) return 0;
    if (imax != ui) {
      std::swap(P[ui], P[imax]);
      std::swap(A[ui], A[imax]);
      P[static_cast<std::size_t>(N)]++;
    }
    for (std::size_t j = ui + 1; j < static_cast<std::size_t>(N); ++j) {
      A[j][ui] = A[j][ui] / A[ui][ui];
      for (std::size_t k = ui + 1; k < static_cast<std::size_t>(N); ++k) {
        A[j][k] = A[j][k] - A[j][ui] * A[ui][k];
      }
    }
  }
  return 1;
}

float fastDet(Matrix& A) {
  const int n = static_cast<int>(A.size());
  std::vector<int> P;
  (void)MLUP(A, n, 1e-8f, P);
  float det = 1.0f;
  for (std::size_t i = 0; i < A.size(); ++i) det *= A[i][i];
  if ((P[static_cast<std::size_t>(n)] - n) % 2 != 0) det = -det;
  return det;
}

Vector mul2D1D(const Matrix& a, const Vector& v) {
  Vector out;
  out.reserve(a.size());
  for (const Vector& row : a) out.push_back(matrix_ops::dot(row, v));
  return out;
}

Matrix mul2D2D(const Matrix& a, const Matrix& b) {
  const std::size_t k = b.empty() ? 0 : b[0].size();
  Matrix out(a.size(), Vector(k, 0.0f));
  Vector column(b.size());
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < b.size(); ++r) column[r] = b[r][c];
    Vector product = mul2D1D(a, column);
    for (std::size_t r = 0; r < a.size(); ++r) out[r][c] = product[r];
  }
  return out;
}

Vector pred1(const Matrix& modelx, const Vector& feature) {
  const std::size_t m = modelx.empty() ? 0 : modelx[0].size();
  std::size_t rows = modelx.size();
  if (rows != feature.size()) {
    std::fputs("mismatch vector length in dotProduct\n", stderr);
    if (feature.size() < rows) rows = feature.size();
  }
  Vector out(m, 0.0f);
  for (std::size_t k = 0; k < m; ++k) {
    float sum = 0.0f;
    for (std::size_t r = 0; r < rows; ++r) sum += modelx[r][k] * feature[r];
    out[k] = sum;
  }
  return out;
}

void updateBuff(Vector& buff, const Vector& v) {
  if (v.size() > buff.size()) {
    std::fputs("the length of the arguments do not match; check the updateBufffunc\n", stderr);
    return;
  }
  const std::size_t keep = buff.size() - v.size();
  for (std::size_t i = 0; i < keep; ++i) buff[i] = buff[i + v.size()];
  for (std::size_t i = 0; i < v.size(); ++i) buff[keep + i] = v[i];
}

Matrix T2D(const Matrix& a) {
  const std::size_t cols = a.empty() ? 0 : a[0].size();
  Matrix out(cols, Vector(a.size(), 0.0f));
  for (std::size_t r = 0; r < a.size(); ++r) {
    for (std::size_t c = 0; c < cols && c < a[r].size(); ++c) out[c][r] = a[r][c];
  }
  return out;
}

Matrix eyeL(int r, int k) {
  Matrix out(static_cast<std::size_t>(r > 0 ? r : 0),
             Vector(static_cast<std::size_t>(k > 0 ? k : 0), 0.0f));
  for (int i = 0; i < k; ++i) {
    int row = r - k + i;
    if (row >= 0 && row < r) out[static_cast<std::size_t>(row)][static_cast<std::size_t>(i)] = 1.0f;
  }
  return out;
}

float norm1D(const Vector& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace Cognira
