#pragma once
// The engine's linear algebra in 32-bit floats, written out step by step so
// that every board computes the same low bits: the models on disk depend on
// the exact order of every sum and on multiplying by reciprocals where the
// steps say so. Matrices are lists of rows, the solve's are flat (one block,
// row after row); none of these keeps state but the working blocks of the
// solve, kept per thread so that a later solve runs on pages already mapped.

#include <chrono>
#include <cstddef>
#include <vector>

#include "Support_Core/Clock.h"

namespace Cognira {

using Vector = std::vector<float>;
using Matrix = std::vector<Vector>;

// The 10 µs pauses of the solve. They spread the end-of-training work over
// time on a busy board; with no sleeper they are skipped (tests, benchmarks).
struct SolvePause {
  Support::Sleeper* sleeper = nullptr;
  void operator()() const {
    if (sleeper != nullptr) sleeper->sleep_for(std::chrono::microseconds(10));
  }
};

// A matrix in one block, row after row. The solve works in this layout:
// its loops walk rows, so that the independent elements of a row are
// computed side by side, each with its own sum in its own fixed order.
struct FlatMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  Vector values;

  FlatMatrix() = default;
  FlatMatrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c, 0.0f) {}
  // r × c zeros in the block already held when it is large enough.
  void reset(std::size_t r, std::size_t c) {
    rows = r;
    cols = c;
    values.assign(r * c, 0.0f);
  }
  float* row(std::size_t r) { return values.data() + r * cols; }
  const float* row(std::size_t r) const { return values.data() + r * cols; }
  float& at(std::size_t r, std::size_t c) { return values[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
};

// The first `cols` values of every row of m (a shorter row is completed
// with zeros).
FlatMatrix flat(const Matrix& m, std::size_t cols);
// The same into `out`, in the block it holds.
void flat_into(const Matrix& m, std::size_t cols, FlatMatrix& out);

// The rows of m as a list of rows.
Matrix rows_of(const FlatMatrix& m);

// The Cholesky elimination of the symmetric n × n matrix A (only its
// diagonal and upper triangle are read), in the order of choldcl: row k of
// `lt` (sized here) receives column k of the factor L, L's diagonal value
// at (k, k) and L[j][k] at (k, j) for j > k; the strict lower triangle of
// `lt` stays 0. A negative diagonal value logs "Possible Co-linear!" on
// WarningLogOnly and goes on (its column becomes NaN).
void cholesky_factor(const FlatMatrix& A, FlatMatrix& lt);

// The positive-definiteness test of isPositive on A, the factor going to
// `lt` as in cholesky_factor: 1 when every diagonal value is above 0; else
// 0 at the first value <= 0 (logging "Possible Co-linear!" on
// WarningLogOnly), the rows of `lt` before it complete, the rest 0. With
// `rows_done`, the number of complete rows of `lt`. Pauses as isPositive.
int positive_test(const FlatMatrix& A, FlatMatrix& lt, const SolvePause& pause = {},
                  std::size_t* rows_done = nullptr);

// L⁻¹ from the factor in the layout of cholesky_factor, in the order of
// choldcsl: its lower triangle, diagonal included, goes to the lower
// triangle of `linv` (sized here); the strict upper triangle stays 0.
void factor_inverse(const FlatMatrix& lt, FlatMatrix& linv);

// out = A⁻¹ (full, symmetric) for a symmetric positive-definite A, with the
// steps, the sums and the pauses of inv.
void inverse(const FlatMatrix& A, FlatMatrix& out, const SolvePause& pause = {});

// a × b with every value summed as mul2D2D sums it: one scalar product of
// a row of `a` with a column of `b`, from index 0 upward. a.cols must equal
// b.rows.
FlatMatrix product(const FlatMatrix& a, const FlatMatrix& b);

// In-place Cholesky factorisation a = L Lᵀ: L's strict lower triangle goes
// into a's strict lower triangle, its diagonal into p (sized here). Reads
// only a's diagonal and upper triangle. A negative diagonal value logs
// "Possible Co-linear!" on WarningLogOnly and goes on (p gets NaN).
void choldcl(Matrix& a, Vector& p);

// a = A, factorised by choldcl, then its lower triangle (diagonal
// included) replaced by L⁻¹. `a` must be allocated n × n.
void choldcsl(const Matrix& A, Matrix& a);

// a = A⁻¹ for a symmetric positive-definite A through the Cholesky factor:
// (L⁻¹)ᵀ L⁻¹. Pauses before each row of the zeroing, at each row and each
// column of the product, and before each row of the mirror step.
void inv(const Matrix& A, Matrix& a, const SolvePause& pause = {});

// 1 when the Cholesky elimination finds every diagonal value above 0, else
// 0 (logging "Possible Co-linear!" on WarningLogOnly at the first value
// <= 0). Overwrites a's strict lower triangle with (part of) the factor;
// the diagonal and upper triangle stay. Pauses at every elimination step.
int isPositive(Matrix& a, const SolvePause& pause = {});

// LU decomposition in place with partial pivoting (a strictly larger
// magnitude replaces the pivot). P gets N + 1 entries: the row order and,
// in P[N], N plus the number of exchanges. Returns 0 at the first pivot
// below Tol (A is then partly decomposed), else 1.
int MLUP(Matrix& A, int N, float Tol, std::vector<int>& P);

// Determinant through MLUP with Tol 1e-8 (A is changed): the product of the
// diagonal, negated for an odd number of exchanges.
float fastDet(Matrix& A);

// Matrix × vector, one scalar product per row summed from index 0. A row of
// another length than the vector prints "mismatch vector length in
// dotProduct" on standard error and is summed over the shorter length.
Vector mul2D1D(const Matrix& a, const Vector& v);

// m × n times n × k, column by column (mul2D1D of `a` with each column of
// `b`), returned in row order.
Matrix mul2D2D(const Matrix& a, const Matrix& b);

// modelxᵀ · feature: value k is the sum over r of modelx[r][k] × feature[r],
// r upward. A row count other than feature's length prints the mismatch
// message once and sums over the shorter length.
Vector pred1(const Matrix& modelx, const Vector& feature);

// Shifts `buff` left by v's length and copies v into its last places. A v
// longer than buff prints "the length of the arguments do not match; check
// the updateBufffunc" on standard error and changes nothing.
void updateBuff(Vector& buff, const Vector& v);

// The transpose (rows of the result: the length of a's first row).
Matrix T2D(const Matrix& a);

// r × k zeros with 1 at row r − k + i, column i (the fall-back model: every
// channel predicted as its newest window value).
Matrix eyeL(int r, int k);

// Euclidean norm, squares summed in index order.
float norm1D(const Vector& v);

}  // namespace Cognira
