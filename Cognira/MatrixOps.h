#pragma once
// The engine's linear algebra in 32-bit floats, written out step by step so
// that every board computes the same low bits: the models on disk depend on
// the exact order of every sum and on multiplying by reciprocals where the
// steps say so. Matrices are lists of rows; none of these keeps state.

#include <chrono>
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
