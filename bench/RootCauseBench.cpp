// Root-cause engine costs at 50 channels, on seeded random walks:
// - BM_CycleToRecord: a finished cycle of 30 rows published on a real
//   redis-server (pass-through wrapper) until its classification stands in
//   the group's result record, the group's worker running on its own task
//   with a model of `types` mature types (cluster limit 5) and the cycle
//   matching the last type (status 0: nothing is written);
// - BM_AnalysisOfACycle: the same 30 rows through the analysis step alone,
//   so the difference is what the bus, the wrapper and the cycle decoding
//   add.
// The analysis logs go nowhere here (the program writes them to its log
// file); times on this amd64 machine are relative to the boards'.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <thread>

#include "Logging_Core/Logger.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "rootcause/AnalysisStep.h"
#include "rootcause/signature/RootCause.h"
#include "rootcause/Worker.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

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

}  // namespace

BENCHMARK_MAIN();
