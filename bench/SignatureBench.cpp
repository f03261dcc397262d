// Root-cause signature costs on seeded random walks:
// - the library's banded DTW beside a textbook DTW (full table on the heap,
//   double, no band, the same local cost), cycles of 10, 30 and 50 values
//   against signatures of 30 at feeds of 1000 ms (r 3), 250 ms (r 12) and
//   100 ms (r 30); per call and per cell computed;
// - one classified cycle of 30 rows for 1, 5, 10 and 20 mature types and
//   1, 10 and 50 channels;
// - one clustering of 10 and 20 stored waves for 1, 10 and 50 channels
//   that creates no type (with 10 waves this runs on every later cycle).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "Clustering.h"
#include "Dtw.h"
#include "Records.h"
#include "RootCause.h"
#include "TextbookDtw.h"

namespace {

using namespace Analyra::Signature;

// Running sum of standard normal steps: steps 0.5 and -0.2 give the values 0.5 and 0.3, so the
// first value is already one step away from zero. The generator is taken by reference and moves
// on, so the order of calls decides which walk each signature or cycle gets. n must not be
// negative, as the cast would turn it into a huge size.
std::vector<float> randomWalk(std::mt19937& rng, int n) {
  std::normal_distribution<float> step(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  float x = 0.0f;
  for (auto& e : v) e = x += step(rng);
  return v;
}

// Three seconds expressed in samples, rounded up: a feed of 250 ms gives 3 / 0.25 = 12. feedMs
// must be above zero.
int bandOf(int feedMs) { return static_cast<int>(std::ceil(3.0f / (static_cast<float>(feedMs) / 1000.0f))); }

// Counts the cells with |i - j| <= r inside an n by m table, row by row. r is raised to the length
// difference, since a narrower band would miss the corner (n, m). With n = m = 30 and r0 = 3 the
// count is 198; with n = 10, m = 30 it is 255, because r becomes 20.
double bandCells(int n, int m, int r0) {
  const int r = std::max(std::abs(n - m), r0);
  double cells = 0;
  for (int i = 1; i <= n; ++i) cells += std::min(m, i + r) - std::max(1, i - r) + 1;
  return cells;
}

constexpr int kSignatureLen = 30;

// Seed and drawing order are the same as in BM_TextbookDtw, so both time the same pair of walks;
// change them together or the comparison is lost.
void BM_LibraryDtw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int feedMs = static_cast<int>(state.range(1));
  std::mt19937 rng(7);
  const auto a = randomWalk(rng, n), b = randomWalk(rng, kSignatureLen);
  const float feed = static_cast<float>(feedMs) / 1000.0f;
  const int r = bandOf(feedMs);
  for (auto _ : state) benchmark::DoNotOptimize(dtw(a, b, r, feed));
  const double cells = bandCells(n, kSignatureLen, r);
  state.counters["cells"] = cells;
  // The rate flag multiplies the cells by the iterations and divides by the time; the inversion
  // turns that into seconds per cell.
  state.counters["per_cell"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TextbookDtw(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int feedMs = static_cast<int>(state.range(1));
  std::mt19937 rng(7);
  const auto a = randomWalk(rng, n), b = randomWalk(rng, kSignatureLen);
  const double feed = static_cast<double>(feedMs) / 1000.0;
  for (auto _ : state) benchmark::DoNotOptimize(SignatureOracle::textbookDtw(a, b, feed));
  // No band is passed here, so the whole table is counted, n times 30.
  const double cells = static_cast<double>(n) * kSignatureLen;
  state.counters["cells"] = cells;
  state.counters["per_cell"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The length goes first and the feed second, the order in which both benchmarks read range(0) and
// range(1).
void dtwArgs(benchmark::internal::Benchmark* b) {
  for (int feed : {1000, 250, 100})
    for (int n : {10, 30, 50}) b->Args({n, feed});
}
BENCHMARK(BM_LibraryDtw)->Apply(dtwArgs);
BENCHMARK(BM_TextbookDtw)->Apply(dtwArgs);

// Owns the model arrays that successive row() calls work on. There is room for at least two types
// even when one is asked for, and coeff has one entry of 1 per type slot.
struct BenchGroup {
  std::unique_ptr<ROOTCAUSE_GLOBAL> g = getRootCausePoint();
  ROOTCAUSE_LOCAL l;
  std::vector<float> coeff;
  int K;
  BenchGroup(int channels, int types) : l(makeRootCauseLocal(channels, std::max(types, 2))),
                                        coeff(static_cast<std::size_t>(std::max(types, 2)), 1.0f), K(channels) {
    initRootCause(channels, 30, std::max(types, 2), 1000, 5.0f, *g);
  }
  // Feeds one time step, one value per channel; doTask marks the last row of a cycle.
  int row(const std::vector<float>& values, bool doTask) {
    return quorVex_RootCause(values, doTask, false, l.signature, l.signatureInfo, l.stats, l.waves, l.wavesInfo,
                             l.meta, l.length, l.classification, *g, coeff);
  }
};

void BM_Classification(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  const int K = static_cast<int>(state.range(1));
  BenchGroup group(K, types);
  std::mt19937 rng(11);
  for (int t = 0; t < types; ++t) {
    for (int c = 0; c < K; ++c) {
      const auto wf = randomWalk(rng, kSignatureLen);
      std::copy(wf.begin(), wf.end(), group.l.signature.begin() + static_cast<std::ptrdiff_t>(sigOffset(t, c, K)));
      // Wide statistics: every cycle is known, and a mature type never changes.
      group.l.stats[statsOffset(t, c, K) + E_RC_MEAN] = 1e6f;
      group.l.stats[statsOffset(t, c, K) + E_RC_STD] = 1.0f;
    }
    group.l.signatureInfo[static_cast<std::size_t>(t)] = kSignatureLen;
    group.l.meta[static_cast<std::size_t>(t)] = 20;
  }
  group.l.length[E_RC_SINGATUREINFO_LEN] = types;
  // The walks are drawn per channel, but row() wants one vector per time step, so they are stored
  // transposed.
  std::vector<std::vector<float>> rows(kSignatureLen, std::vector<float>(static_cast<std::size_t>(K)));
  for (int c = 0; c < K; ++c) {
    const auto cyc = randomWalk(rng, kSignatureLen);
    for (int k = 0; k < kSignatureLen; ++k) rows[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] = cyc[static_cast<std::size_t>(k)];
  }
  for (auto _ : state) {
    int status = 0;
    // Each row overwrites status, so the check below sees that of the closing row alone.
    for (int k = 0; k < kSignatureLen; ++k) status = group.row(rows[static_cast<std::size_t>(k)], k + 1 == kSignatureLen);
    if (status != 0) state.SkipWithError("classification changed the model");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_Classification)
    ->ArgsProduct({{1, 5, 10, 20}, {1, 10, 50}})
    ->Unit(benchmark::kMicrosecond);

void BM_Clustering(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0));
  const int K = static_cast<int>(state.range(1));
  // Two type slots with one filled further down, so a free slot remains.
  BenchGroup group(K, 2);
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> len(28, 30);
  for (int c = 0; c < K; ++c) {
    // A normal spread so narrow that no candidate passes: nothing changes.
    group.l.stats[statsOffset(0, c, K) + E_RC_MEAN] = 0.001f;
    group.l.stats[statsOffset(0, c, K) + E_RC_STD] = 0.001f;
  }
  group.l.signatureInfo[0] = kSignatureLen;
  group.l.length[E_RC_SINGATUREINFO_LEN] = 1;
  for (int w = 0; w < N; ++w) {
    // Drawn once per wave, outside the channel loop: all channels of a wave share one length, and
    // wavesInfo holds a single entry for it.
    const int n = len(rng);
    for (int c = 0; c < K; ++c) {
      const auto v = randomWalk(rng, n);
      std::copy(v.begin(), v.end(), group.l.waves.begin() + static_cast<std::ptrdiff_t>(waveOffset(c, w)));
    }
    group.l.wavesInfo[static_cast<std::size_t>(w)] = n;
  }
  group.l.length[E_RC_WAVEINFO_LEN] = N;
  for (auto _ : state) {
    // Every iteration works on the same arrays, so the timings are comparable only while the
    // status stays 0 and the stored waves remain as they were.
    const int status = clusterAnalysis(K, group.l.length, group.l.wavesInfo, group.l.waves, group.l.signature,
                                       group.l.signatureInfo, group.l.stats, group.l.meta, group.g->maxIndexDistance,
                                       group.g->aiFeedRate, group.g->threshold, group.g->clusterLimit);
    if (status != 0) state.SkipWithError("clustering created a type");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_Clustering)->ArgsProduct({{10, 20}, {1, 10, 50}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
