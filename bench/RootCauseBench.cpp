// Root-cause engine costs at 50 channels, on seeded random walks:
// - BM_CycleToRecord: a finished cycle of 30 rows published on a real
//   redis-server (pass-through wrapper) until its classification stands in
//   the group's result record, the group's worker running on its own task
//   with a model of `types` mature types (cluster limit 5) and the cycle
//   matching the last type (status 0: nothing is written);
// - BM_AnalysisOfACycle: the same 30 rows through the analysis step alone,
//   so the difference is what the bus, the wrapper and the cycle decoding
//   add.
// - BM_WholeInference: the worker's own work on one cycle of R rows (5 or
//   30) for a group of K channels and N stored types (cluster limit 30),
//   from the cycle's message text to its classification: the decoding and
//   the R rows through the signature library; measured in turns with N·K
//   plain banded DTWs of the same pairs and band (bandedDtw: the band's
//   cells only, two rows kept, in double; x_banded_dtws is the ratio) and
//   with N·K textbook ones (the whole table on the heap, out-of-band cells
//   skipped; x_textbook_dtws); allocations_per_cycle counts what
//   the inference allocates (the first cycle's buffers spread over the
//   iterations); BM_DecodeCycle the decoding alone (the worker's decoder,
//   its buffers kept from cycle to cycle).
// The analysis logs go nowhere here (the program writes them to its log
// file); times on this amd64 machine are relative to the boards'.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/JsonNumber.h"
#include "rootcause/CycleMessage.h"
#include "rootcause/AnalysisStep.h"
#include "rootcause/signature/RootCause.h"
#include "rootcause/signature/tests/TextbookDtw.h"
#include "rootcause/Worker.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

// Every allocation of the process is counted, so that the whole
// inference can show what it allocates per cycle.
namespace {
std::atomic<long long> allocations{0};
}  // namespace

// Out of line, both: inlined into a caller, the malloc or the free would
// meet the other side's operator call, which the compiler takes for a
// mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Analyra::rootcause;
namespace Sig = Analyra::Signature;

constexpr int kChannels = 50;
constexpr int kClusterLimit = 5;
constexpr int kRows = 30;

std::vector<float> randomWalk(std::mt19937& rng, int n) {
  std::normal_distribution<float> step(0.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  float x = 0.0f;
  for (auto& e : v) e = x += step(rng);
  return v;
}

// Group 1 of 50 channels with `types` mature types; `cycle` gets rows that
// match the last type exactly.
PreparedGroup model(int types, std::vector<std::vector<float>>& cycle) {
  PreparedGroup g;
  g.CLUSTER_LIMIT = kClusterLimit;
  g.state.arrays = Sig::makeRootCauseLocal(kChannels, kClusterLimit);
  g.state.numChannels = kChannels;
  g.state.RCGroupID = 1;
  g.state.channelList.resize(kChannels);
  g.rcVariable = Sig::getRootCausePoint();
  Sig::initRootCause(kChannels, 5, kClusterLimit, 1000, kRootCauseLevel, *g.rcVariable);
  auto& a = g.state.arrays;
  std::mt19937 rng(17);
  cycle.assign(kRows, std::vector<float>(kChannels));
  for (int t = 0; t < types; ++t) {
    for (int c = 0; c < kChannels; ++c) {
      const auto wf = randomWalk(rng, kRows);
      std::copy(wf.begin(), wf.end(), a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, kChannels)));
      a.stats[Sig::statsOffset(t, c, kChannels)] = 1.0f;
      a.stats[Sig::statsOffset(t, c, kChannels) + 1] = 0.5f;
      if (t == types - 1)
        for (int k = 0; k < kRows; ++k) cycle[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] = wf[static_cast<std::size_t>(k)];
    }
    a.signatureInfo[static_cast<std::size_t>(t)] = kRows;
    a.meta[static_cast<std::size_t>(t)] = 20;
    const std::string id = std::to_string(t);
    g.state.metaExternal.push_back({id, "20", t == 0 ? "Normal" : "Type " + id, "", "0", "0", "1.0"});
  }
  a.length[Sig::E_RC_SINGATUREINFO_LEN] = types;
  g.state.numSigs = types;
  return g;
}

std::string message(const std::vector<std::vector<float>>& rows) {
  std::ostringstream out;
  out.precision(9);
  out << "{";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << (i ? ",\"" : "\"") << i << "\":[";
    for (std::size_t k = 0; k < rows[i].size(); ++k) out << (k ? "," : "") << rows[i][k];
    out << "]";
  }
  out << "}";
  return out.str();
}

struct Engine {
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  DisabledCloud cloud;
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
  explicit Engine(const std::string& redis) {
    output.emplace_back(1, true);
    context.root = dir.path();
    context.redisAddress = redis;
    context.SplitCounter = 5;
    context.AiFeedRate = 1000;
    context.output = &output;
    context.cloud = &cloud;
    context.stamp = &stamp;
    context.clock = &clock;
    context.sleeper = &clock;
    context.console = &console;
  }
};

void BM_CycleToRecord(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  Logger::IfPrint = false;
  SafeRedis::set_process_values(SafeRedis::kPassThroughCrypto, "aa:bb:cc:dd:ee:ff", "bench");
  TestSupport::RedisServer redis;
  Engine e(redis.address());
  std::vector<std::vector<float>> rows;
  PreparedGroup g = model(types, rows);
  const std::string expected = types == 1 ? "Normal" : "Type " + std::to_string(types - 1);
  const std::string text = message(rows);
  std::jthread worker([&, g = std::move(g)](std::stop_token stop) mutable { (void)RootcauseMain(std::move(g), e.context, stop); });
  redis.wait_for_subscribers("SecretAbnormalCycle_1");
  SafeRedis::RedisClient client(redis.address());
  auto& record = e.output.front();
  auto classified = [&] { return record.root_cause().Classification == expected; };
  (void)client.publish("SecretAbnormalCycle_1", text);  // the initiation cycle, never analysed
  (void)client.publish("SecretAbnormalCycle_1", text);
  while (!classified()) std::this_thread::yield();
  for (auto _ : state) {
    record.Reset();
    (void)client.publish("SecretAbnormalCycle_1", text);
    while (!classified()) std::this_thread::yield();
  }
  state.counters["message_bytes"] = static_cast<double>(text.size());
  worker.request_stop();
}
BENCHMARK(BM_CycleToRecord)->Arg(1)->Arg(5)->ArgName("types")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AnalysisOfACycle(benchmark::State& state) {
  const int types = static_cast<int>(state.range(0));
  Logger::IfPrint = false;
  Engine e("127.0.0.1:1");
  std::vector<std::vector<float>> rows;
  PreparedGroup g = model(types, rows);
  AnalysisEnv env{&e.context, SafeRedis::RedisClient()};
  int dataCounter = 0, trainCounter = 0;
  for (auto _ : state) {
    for (int k = 0; k < kRows; ++k)
      benchmark::DoNotOptimize(cTaskWrapper2(rows[static_cast<std::size_t>(k)], k + 1 == kRows, g, dataCounter, trainCounter, env));
  }
  if (e.output.front().root_cause().Classification.empty()) state.SkipWithError("no classification");
}
BENCHMARK(BM_AnalysisOfACycle)->Arg(1)->Arg(5)->ArgName("types")->Unit(benchmark::kMicrosecond);

// A plain banded DTW, as one would write it without the library: the cells
// of the band |i - j| <= band only (all of them when band < 0), two rows of
// the table in double in `rows` (kept by the caller, so no allocation once
// they have their size), the textbook's local cost
// sqrt((a_i - b_j)^2 + ((i - j) * feed)^2) and its order of the three
// predecessors, so that its distance is the textbook's to the bit.
double bandedDtw(const std::vector<float>& a, const std::vector<float>& b, double feed, int band,
                 std::vector<double>& rows) {
  const std::size_t n = a.size(), m = b.size();
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t w = band < 0 ? std::max(n, m) : static_cast<std::size_t>(band);
  rows.assign(2 * (m + 2), inf);
  double* prev = rows.data();
  double* cur = prev + (m + 2);
  prev[0] = 0.0;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = i > w ? i - w : 1;
    const std::size_t hi = std::min(m, i + w);
    if (lo > hi) return inf;  // the band leaves the table: no path
    // The cells around the band that the next row reads.
    cur[lo - 1] = inf;
    cur[hi + 1] = inf;
    for (std::size_t j = lo; j <= hi; ++j) {
      const double dv = static_cast<double>(a[i - 1]) - static_cast<double>(b[j - 1]);
      const double dt = (static_cast<double>(i) - static_cast<double>(j)) * feed;
      cur[j] = std::sqrt(dv * dv + dt * dt) + std::min({prev[j], cur[j - 1], prev[j - 1]});
    }
    std::swap(prev, cur);
  }
  return prev[m];
}

// A group of K channels with N mature types far inside their statistics
// (every cycle is known, nothing changes), and a cycle of R rows in the
// text the feature shaping sends.
struct InferenceGroup {
  static constexpr int kTypes = 30;
  int K, N, R;
  std::unique_ptr<Sig::ROOTCAUSE_GLOBAL> g = Sig::getRootCausePoint();
  Sig::ROOTCAUSE_LOCAL l;
  std::vector<float> coeff;
  std::vector<std::vector<float>> columns;  // the cycle per channel
  std::string text;
  CycleDecoder decoder;  // as the worker keeps it
  InferenceGroup(int channels, int types, int rows)
      : K(channels), N(types), R(rows), l(Sig::makeRootCauseLocal(channels, kTypes)), coeff(kTypes, 1.0f) {
    Sig::initRootCause(K, R, kTypes, 1000, kRootCauseLevel, *g);
    std::mt19937 rng(23);
    for (int t = 0; t < N; ++t) {
      for (int c = 0; c < K; ++c) {
        const auto wf = randomWalk(rng, R);
        std::copy(wf.begin(), wf.end(), l.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, K)));
        l.stats[Sig::statsOffset(t, c, K)] = 1e6f;
        l.stats[Sig::statsOffset(t, c, K) + 1] = 1.0f;
      }
      l.signatureInfo[static_cast<std::size_t>(t)] = R;
      l.meta[static_cast<std::size_t>(t)] = 20;
    }
    l.length[Sig::E_RC_SINGATUREINFO_LEN] = N;
    for (int c = 0; c < K; ++c) columns.push_back(randomWalk(rng, R));
    text.push_back('{');
    for (int k = 0; k < R; ++k) {
      text.append(k ? ",\"" : "\"").append(std::to_string(k)).append("\":[");
      for (int c = 0; c < K; ++c) {
        if (c) text.append(",");
        text.append(Support::format_float(columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)]).value());
      }
      text.append("]");
    }
    text.append("}");
  }
  // The message to its classification; the status of the last row. Not
  // inlined, so that an instruction count can take it alone.
  [[gnu::noinline]] int infer() {
    if (!decoder.decode(text, K)) return -100;
    int status = 0;
    const std::size_t n = decoder.rows();
    for (std::size_t k = 0; k < n; ++k)
      status = Sig::quorVex_RootCause(decoder.row(k), k + 1 == n, false, l.signature, l.signatureInfo, l.stats,
                                      l.waves, l.wavesInfo, l.meta, l.length, l.classification, *g, coeff);
    return status;
  }
  // The N·K DTWs of the inference's pairs and band, plain banded ones
  // (bandedDtw) or textbook ones; the sum of their distances.
  [[gnu::noinline]] double bandedDtws(const std::vector<std::vector<float>>& signatures) {
    double sum = 0;
    for (int t = 0; t < N; ++t)
      for (int c = 0; c < K; ++c)
        sum += bandedDtw(signatures[static_cast<std::size_t>(t * K + c)], columns[static_cast<std::size_t>(c)], 1.0,
                         g->maxIndexDistance, dtwRows);
    return sum;
  }
  [[gnu::noinline]] double textbookDtws(const std::vector<std::vector<float>>& signatures) const {
    double sum = 0;
    for (int t = 0; t < N; ++t)
      for (int c = 0; c < K; ++c)
        sum += SignatureOracle::textbookDtw(signatures[static_cast<std::size_t>(t * K + c)],
                                            columns[static_cast<std::size_t>(c)], 1.0, g->maxIndexDistance);
    return sum;
  }
  std::vector<double> dtwRows;  // bandedDtw's two rows, kept from pair to pair
};

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void BM_WholeInference(benchmark::State& state) {
  InferenceGroup group(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                       static_cast<int>(state.range(2)));
  std::vector<std::vector<float>> signatures;
  for (int t = 0; t < group.N; ++t)
    for (int c = 0; c < group.K; ++c) {
      const auto from = group.l.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, group.K));
      signatures.emplace_back(from, from + group.R);
    }
  // The two baselines give the same distances, bit for bit.
  if (group.bandedDtws(signatures) != group.textbookDtws(signatures)) {
    state.SkipWithError("the banded DTWs differ from the textbook ones");
    return;
  }
  // Each part of a turn runs `reps` times between two readings of the
  // thread's CPU clock, a system call of about 0.2 µs here, as much as a
  // whole small cycle: so the clock stays below a few percent of a part.
  const int reps = std::max(1, 3000 / (group.N * group.K * group.R));
  double ours = 0, banded = 0, textbook = 0;
  long long allocated = 0;
  int status = 0;
  for (auto _ : state) {
    const long long a0 = allocations.load(std::memory_order_relaxed);
    const double t0 = threadCpu();
    for (int r = 0; r < reps; ++r) status |= group.infer();
    const double t1 = threadCpu();
    allocated += allocations.load(std::memory_order_relaxed) - a0;
    for (int r = 0; r < reps; ++r) benchmark::DoNotOptimize(group.bandedDtws(signatures));
    const double t2 = threadCpu();
    for (int r = 0; r < reps; ++r) benchmark::DoNotOptimize(group.textbookDtws(signatures));
    textbook += threadCpu() - t2;
    banded += t2 - t1;
    ours += t1 - t0;
    if (status != 0) {
      state.SkipWithError("the cycle was not classified, or the model changed");
      break;
    }
  }
  if (group.l.classification[Sig::E_RC_CLASSIFIATION] < 0) state.SkipWithError("the cycle was taken as unknown");
  // Per cycle.
  const double n = static_cast<double>(state.iterations()) * reps;
  state.counters["inference_us"] = n > 0 ? 1e6 * ours / n : 0;
  state.counters["banded_dtws_us"] = n > 0 ? 1e6 * banded / n : 0;
  state.counters["x_banded_dtws"] = banded > 0 ? ours / banded : 0;
  state.counters["textbook_dtws_us"] = n > 0 ? 1e6 * textbook / n : 0;
  state.counters["x_textbook_dtws"] = textbook > 0 ? ours / textbook : 0;
  state.counters["allocations_per_cycle"] = n > 0 ? static_cast<double>(allocated) / n : 0;
}
BENCHMARK(BM_WholeInference)
    ->ArgsProduct({{1, 5, 10, 50}, {1, 5, 30}, {5, 30}})
    ->ArgNames({"channels", "types", "rows"})
    ->Unit(benchmark::kMicrosecond);

void BM_DecodeCycle(benchmark::State& state) {
  InferenceGroup group(static_cast<int>(state.range(0)), 1, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto st = group.decoder.decode(group.text, group.K);
    if (!st) state.SkipWithError(st.error().text.c_str());
    benchmark::DoNotOptimize(group.decoder.row(0).data());
  }
  state.counters["message_bytes"] = static_cast<double>(group.text.size());
}
BENCHMARK(BM_DecodeCycle)
    ->ArgsProduct({{1, 5, 10, 50}, {5, 30}})
    ->ArgNames({"channels", "rows"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
