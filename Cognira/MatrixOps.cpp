#include "MatrixOps.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "Logging_Core/Logger.h"

namespace Cognira {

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

}  // namespace

void choldcl(Matrix& a, Vector& p) {
  const std::size_t n = a.size();
  p.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      float s = a[i][j];
      for (std::size_t k = i; k-- > 0;) s -= a[i][k] * a[j][k];
      if (j == i) {
        if (s < 0.0f) Logger::WarningLogOnly.Print(kColinear);
        p[i] = std::sqrt(s);
      } else {
        a[j][i] = s / p[i];
      }
    }
  }
}

void choldcsl(const Matrix& A, Matrix& a) {
  const std::size_t n = A.size();
  for (std::size_t i = 0; i < n; ++i) a[i] = A[i];
  Vector p;
  choldcl(a, p);
  for (std::size_t i = 0; i < n; ++i) {
    a[i][i] = 1.0f / p[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t k = i; k < j; ++k) sum -= a[j][k] * a[k][i];
      a[j][i] = sum / p[j];
    }
  }
}

void inv(const Matrix& A, Matrix& a, const SolvePause& pause) {
  const std::size_t n = A.size();
  choldcsl(A, a);
  for (std::size_t i = 0; i < n; ++i) {
    pause();
    for (std::size_t j = i + 1; j < n; ++j) a[i][j] = 0.0f;
  }
  for (std::size_t i = 0; i < n; ++i) {
    a[i][i] *= a[i][i];
    pause();
    for (std::size_t k = i + 1; k < n; ++k) a[i][i] += a[k][i] * a[k][i];
    for (std::size_t j = i + 1; j < n; ++j) {
      pause();
      for (std::size_t k = j; k < n; ++k) a[i][j] += a[k][i] * a[k][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    pause();
    for (std::size_t j = 0; j < i; ++j) a[i][j] = a[j][i];
  }
}

int isPositive(Matrix& a, const SolvePause& pause) {
  const std::size_t n = a.size();
  Vector p(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      pause();
      float s = a[i][j];
      for (std::size_t k = i; k-- > 0;) s -= a[i][k] * a[j][k];
      if (j == i) {
        if (s <= 0.0f) {
          Logger::WarningLogOnly.Print(kColinear);
          return 0;
        }
        p[i] = std::sqrt(s);
      } else {
        a[j][i] = s / p[i];
      }
    }
  }
  return 1;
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
  for (const Vector& row : a) out.push_back(dot(row, v));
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
