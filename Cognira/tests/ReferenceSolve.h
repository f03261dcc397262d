#pragma once
// The solve as it was first written, element by element over lists of rows
// with the inner loops walking columns: the reference that the flat solve
// must match bit for bit (the unit tests and the benchmark compare the
// two). Only the steps that the flat solve replaced are kept here; the
// others are the engine's own.

#include <cmath>
#include <cstddef>

#include "MatrixOps.h"
#include "Training.h"

namespace CogniraReference {

using Cognira::Matrix;
using Cognira::SolvePause;
using Cognira::Vector;

// Returns whether a diagonal value was negative, where the engine logs.
inline bool choldcl(Matrix& a, Vector& p) {
  bool negative = false;
  const std::size_t n = a.size();
  p.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      float s = a[i][j];
      for (std::size_t k = i; k-- > 0;) s -= a[i][k] * a[j][k];
      if (j == i) {
        if (s < 0.0f) negative = true;
        p[i] = std::sqrt(s);
      } else {
        a[j][i] = s / p[i];
      }
    }
  }
  return negative;
}

inline void choldcsl(const Matrix& A, Matrix& a) {
  const std::size_t n = A.size();
  for (std::size_t i = 0; i < n; ++i) a[i] = A[i];
  Vector p;
  CogniraReference::choldcl(a, p);
  for (std::size_t i = 0; i < n; ++i) {
    a[i][i] = 1.0f / p[i];
    for (std::size_t j = i + 1; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t k = i; k < j; ++k) sum -= a[j][k] * a[k][i];
      a[j][i] = sum / p[j];
    }
  }
}

inline void inv(const Matrix& A, Matrix& a, const SolvePause& pause = {}) {
  const std::size_t n = A.size();
  CogniraReference::choldcsl(A, a);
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

inline int isPositive(Matrix& a, const SolvePause& pause = {}) {
  const std::size_t n = a.size();
  Vector p(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      pause();
      float s = a[i][j];
      for (std::size_t k = i; k-- > 0;) s -= a[i][k] * a[j][k];
      if (j == i) {
        if (s <= 0.0f) return 0;
        p[i] = std::sqrt(s);
      } else {
        a[j][i] = s / p[i];
      }
    }
  }
  return 1;
}

inline Cognira::GroupModel solve_group(const Matrix& P, const Matrix& B, std::size_t m,
                                       const SolvePause& pause = {}) {
  Cognira::GroupModel out;
  out.P = P;
  const std::size_t sf = P.size();
  Matrix tested = P;
  Matrix work = P;
  if (CogniraReference::isPositive(tested, pause) == 1) {
    CogniraReference::inv(tested, work, pause);
  } else {
    out.singular = true;
    work = P;
  }
  Matrix solved(sf);
  for (std::size_t i = 0; i < sf; ++i) {
    pause();
    solved[i] = work[i];
  }
  out.BMat = Cognira::T2D(B);
  if (out.BMat.empty()) out.BMat.assign(sf, Vector(m, 0.0f));
  if (!out.singular) {
    out.model = Cognira::mul2D2D(solved, out.BMat);
  } else {
    Matrix lu = solved;
    out.det = Cognira::fastDet(lu);
    out.Smodel_singular = Cognira::mul2D2D(solved, out.BMat);
    out.model = Cognira::eyeL(static_cast<int>(sf), static_cast<int>(m));
  }
  return out;
}

}  // namespace CogniraReference
