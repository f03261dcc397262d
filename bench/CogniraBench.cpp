// Learning-engine costs: the training accumulation per sample and the
// end-of-training solve (pauses off, and on for the smaller sizes) for window lengths 10, 100 and 500,
// each beside Eigen doing the same job in float (the solve as an LLT
// factorisation); the solve beside the element-by-element steps it
// replaced, whose model it must match bit for bit on three seeds (the
// benchmark stops with an error otherwise), and its time over Eigen's LLT
// solve of the same system measured in turns; one inference cycle (prediction, bands, both band
// messages encoded) for 10, 100 and 1000 channels; and the intake of one
// feed message of 6 and 100 channels, and of a hostile one nested 500 000
// deep (refused at the depth bound).
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <chrono>
#include <cstring>
#include <random>

#include "BandPublisher.h"
#include "Inference.h"
#include "Intake.h"
#include "Tables.h"
#include "Training.h"
#include "tests/ReferenceSolve.h"

namespace {

using namespace Cognira;

// `channels` channels in groups of at most 10, window hDim.
RunTables make_tables(int channels, int hDim, bool train) {
  Settings s;
  s.SplitCounter = hDim;
  s.TrainingSecs = 1 << 30;
  s.SendRaw = true;
  for (int i = 0; i < channels; ++i) {
    ChannelSettings c;
    c.ChanName = std::string("ch").append(std::to_string(i));
    c.Group = 1 + i / 10;
    c.InputLocation = c.AILocation = "127.0.0.1:5005";
    c.MeanCalGain = 0.9;
    c.StdCalGain = 0.4;
    c.SigmaWarn = 4;
    s.Channels.push_back(c);
  }
  RunMode mode;
  mode.train = train;
  return build_tables(s, mode);
}

std::vector<Vector> random_samples(const RunTables& t, std::mt19937& rng) {
  std::normal_distribution<float> d(10.0f, 2.0f);
  std::vector<Vector> out;
  for (const auto& row : t.ctable) {
    Vector v(row.size());
    for (float& x : v) x = d(rng);
    out.push_back(v);
  }
  return out;
}

Vector flat(const std::vector<Vector>& grouped, int channels) {
  Vector v(static_cast<std::size_t>(channels));
  std::size_t i = 0;
  for (const auto& row : grouped)
    for (float x : row) v[i++] = x;
  return v;
}

// A trainer that has seen enough cycles for a well-conditioned system.
struct Trained {
  RunTables t;
  Trainer trainer;
  explicit Trained(int sf, unsigned seed = 1) : t(make_tables(10, sf / 10, true)), trainer(t) {
    std::mt19937 rng(seed);
    auto prev = random_samples(t, rng);
    for (int c = 0; c < 3 * sf + 10; ++c) {
      auto now = random_samples(t, rng);
      trainer.step(c, flat(now, 10), now, prev);
      prev = now;
    }
  }
};

void BM_TrainingStep(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  RunTables t = make_tables(10, sf / 10, true);
  Trainer trainer(t);
  std::mt19937 rng(2);
  auto prev = random_samples(t, rng);
  auto now = random_samples(t, rng);
  trainer.step(0, flat(now, 10), now, prev);
  trainer.step(1, flat(now, 10), now, prev);
  int c = 2;
  for (auto _ : state) {
    trainer.step(c++, flat(now, 10), now, prev);
    benchmark::ClobberMemory();
  }
  state.SetLabel("sf=" + std::to_string(sf));
}
BENCHMARK(BM_TrainingStep)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_EigenTrainingStep(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  Eigen::MatrixXf P = Eigen::MatrixXf::Zero(sf, sf);
  Eigen::MatrixXf B = Eigen::MatrixXf::Zero(10, sf);
  Eigen::VectorXf f = Eigen::VectorXf::Random(sf);
  Eigen::VectorXf y = Eigen::VectorXf::Random(10);
  for (auto _ : state) {
    const float s = f.norm();
    Eigen::VectorXf u = f * (1.0f / s);
    P.noalias() += u * u.transpose();
    P.diagonal().array() += 1e-4f;
    B.noalias() += (y / s) * u.transpose();
    benchmark::DoNotOptimize(P.data());
    benchmark::DoNotOptimize(B.data());
  }
}
BENCHMARK(BM_EigenTrainingStep)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_Solve(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  Trained tr(sf);
  const Matrix& P = tr.trainer.P()[0];
  const Matrix& B = tr.trainer.B()[0];
  GroupModel g;
  for (auto _ : state) {
    g = Trainer::solve_group(P, B, 10, {});
    benchmark::DoNotOptimize(g.model.data());
  }
  // Accuracy against a 64-bit solve of the same system.
  Eigen::MatrixXd Pd(sf, sf), Bt(sf, 10);
  for (int r = 0; r < sf; ++r) {
    for (int c = 0; c < sf; ++c) Pd(r, c) = P[r][c];
    for (int k = 0; k < 10; ++k) Bt(r, k) = B[k][r];
  }
  Eigen::MatrixXd W = Pd.ldlt().solve(Bt);
  double worst = 0, scale = W.cwiseAbs().maxCoeff();
  for (int r = 0; r < sf; ++r)
    for (int k = 0; k < 10; ++k) worst = std::max(worst, std::abs(g.model[r][k] - W(r, k)));
  state.counters["maxdiff_vs_f64"] = worst;
  state.counters["max_model"] = scale;
}
BENCHMARK(BM_Solve)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

bool same_bits(const Matrix& a, const Matrix& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    if (a[r].size() != b[r].size()) return false;
    if (!a[r].empty() && std::memcmp(a[r].data(), b[r].data(), a[r].size() * sizeof(float)) != 0) return false;
  }
  return true;
}

// The element-by-element steps the solve replaced, on the same system; and
// the check that both give the same model, transposed B and P on seeds 1-3.
void BM_SolveReference(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  {
    Trained tr(sf);
    GroupModel g;
    for (auto _ : state) {
      g = CogniraReference::solve_group(tr.trainer.P()[0], tr.trainer.B()[0], 10);
      benchmark::DoNotOptimize(g.model.data());
    }
  }
  for (unsigned seed : {1u, 2u, 3u}) {
    Trained tr(sf, seed);
    const GroupModel ours = Trainer::solve_group(tr.trainer.P()[0], tr.trainer.B()[0], 10, {});
    const GroupModel ref = CogniraReference::solve_group(tr.trainer.P()[0], tr.trainer.B()[0], 10);
    if (ours.singular != ref.singular || !same_bits(ours.model, ref.model) || !same_bits(ours.BMat, ref.BMat) ||
        !same_bits(ours.P, ref.P)) {
      state.SkipWithError(("the model differs from the reference's at seed " + std::to_string(seed)).c_str());
      return;
    }
  }
  state.counters["seeds_bit_identical"] = 3;
}
BENCHMARK(BM_SolveReference)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// The solve and Eigen's LLT solve of the same system in turns, so that both
// see the same load: the counter is the ratio of their summed CPU times.
void BM_SolveOverEigenLlt(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  Trained tr(sf);
  const Matrix& P = tr.trainer.P()[0];
  const Matrix& B = tr.trainer.B()[0];
  Eigen::MatrixXf Pe(sf, sf), Bt(sf, 10);
  for (int r = 0; r < sf; ++r) {
    for (int c = 0; c < sf; ++c) Pe(r, c) = P[r][c];
    for (int k = 0; k < 10; ++k) Bt(r, k) = B[k][r];
  }
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  };
  double ours = 0, eigen = 0;
  for (auto _ : state) {
    const double t0 = cpu();
    GroupModel g = Trainer::solve_group(P, B, 10, {});
    benchmark::DoNotOptimize(g.model.data());
    const double t1 = cpu();
    Eigen::MatrixXf W = Eigen::LLT<Eigen::MatrixXf>(Pe).solve(Bt);
    benchmark::DoNotOptimize(W.data());
    eigen += cpu() - t1;
    ours += t1 - t0;
  }
  state.counters["x_eigen_llt"] = eigen > 0 ? ours / eigen : 0;
}
BENCHMARK(BM_SolveOverEigenLlt)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// The same with the 10 µs pauses on, as the engine runs (sf² pauses: about
// 15 s at sf 500 with the kernel's timer slack, so only the smaller sizes).
void BM_SolveWithPauses(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  Trained tr(sf);
  SolvePause pause{&Support::real_sleeper()};
  for (auto _ : state) {
    GroupModel g = Trainer::solve_group(tr.trainer.P()[0], tr.trainer.B()[0], 10, pause);
    benchmark::DoNotOptimize(g.model.data());
  }
}
BENCHMARK(BM_SolveWithPauses)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EigenLltSolve(benchmark::State& state) {
  const int sf = static_cast<int>(state.range(0));
  Trained tr(sf);
  Eigen::MatrixXf P(sf, sf), Bt(sf, 10);
  for (int r = 0; r < sf; ++r) {
    for (int c = 0; c < sf; ++c) P(r, c) = tr.trainer.P()[0][r][c];
    for (int k = 0; k < 10; ++k) Bt(r, k) = tr.trainer.B()[0][k][r];
  }
  for (auto _ : state) {
    Eigen::MatrixXf W = Eigen::LLT<Eigen::MatrixXf>(P).solve(Bt);
    benchmark::DoNotOptimize(W.data());
  }
}
BENCHMARK(BM_EigenLltSolve)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_InferenceCycle(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RunTables t = make_tables(channels, 1, false);
  std::vector<Matrix> models;
  for (std::size_t g = 0; g < t.ctable.size(); ++g) {
    models.push_back(eyeL(static_cast<int>(t.sf(g)), static_cast<int>(t.ctable[g].size())));
  }
  Inferencer inf(t, models);
  ScaleHistories h;
  BandPublisher pub(t, h);
  std::mt19937 rng(3);
  auto prev = random_samples(t, rng);
  inf.start(prev);
  std::vector<std::vector<bool>> skip;
  for (const auto& row : t.ctable) skip.emplace_back(row.size(), false);
  RawLookup raw = [](const std::string&) { return std::optional<float>(523.7f); };
  auto now = random_samples(t, rng);
  int c = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    inf.bands(c++, now, prev, nullptr);
    auto out = pub.publish(inf.upper(), now, inf.lower(), skip, raw);
    inf.update(now);
    bytes = out.back().payload.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_InferenceCycle)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_FeedIntake(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  std::string message = "{";
  for (int i = 0; i < channels; ++i) {
    names.push_back("ch" + std::to_string(i));
    message += (i ? ",\"" : "\"") + names.back() + "\":" + std::to_string(10.125 + i);
  }
  message += "}";
  LatestValues values(names, "featrix_data_feed");
  for (auto _ : state) {
    auto st = values.store_object(message);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_FeedIntake)->Arg(6)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_FeedIntakeHostile(benchmark::State& state) {
  LatestValues values({"flow"}, "featrix_data_feed");
  const std::string message = R"({"flow":)" + std::string(500000, '[') + std::string(500000, ']') + "}";
  for (auto _ : state) {
    auto st = values.store_object(message);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_FeedIntakeHostile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
