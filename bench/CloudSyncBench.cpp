// Cloud synchronisation of a root-cause group of 50 channels with a
// cluster limit of 5 (Normal and three mature types, signatures of 30
// values from seeded random walks):
// - BM_ChangedSyncsPeakRSS: 1000 synchronisations that each change the
//   model, so that each builds new library arrays and rewrites the store:
//   the cloud lists the three types and, every other time, a fourth one of
//   its own, which is adopted (and posted back) and then deleted again when
//   the next listing drops it. Reported: the process peak resident size
//   (VmHWM) after the first and after the last synchronisation, and the
//   resident size (VmRSS) after the last, with the peak after 100 and the
//   bytes the allocator has handed out and not got back (mallinfo2) after
//   the first and the last, which tell the allocator's settling from
//   growth: they stay level when the replaced arrays are freed. Built in the sanitizer tree, the same run is
//   the LeakSanitizer check. It runs first, so that the peak is its own.
//   The cloud here is in-process (no transport).
// - BM_SyncAgainstStandIn: one synchronisation through the cloud client
//   against the loopback HTTPS stand-in of the service, changed (the
//   listing alternately adds and drops a fourth type: adoption, post and
//   rewrite, or deletion and rewrite) or unchanged (the listing as the
//   model stands: the fetch only).
// - BM_ClusterMergeAgainstStandIn: one store of a newly clustered type
//   (status 4) through the client against the stand-in: the listing, the
//   numbering, the post of the new type, the arrays and the store.
// The client's pauses go to a manual clock, so the times are the work and
// the loopback transport, waits excluded. The store is a temporary folder
// on the disk, the logs go nowhere. Figures of this amd64 machine are
// relative to the boards'.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <malloc.h>
#include <fstream>
#include <random>
#include <sstream>

#include "Logging_Core/Logger.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/CloudSync.h"
#include "rootcause/federated/Client.h"
#include "support/CloudServer.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Writers.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
namespace Sig = Analyra::Signature;
namespace fileIO = Analyra::fileIO;
using namespace std::chrono_literals;

constexpr int kChannels = 50;
constexpr int kClusterLimit = 5;
constexpr int kRows = 30;
constexpr int kGroup = 1;
// The synchronisations of the memory run; QVX_BENCH_CHANGED_SYNCS sets
// another number (the smoke entry runs a few).
int changedSyncs() {
  const char* text = std::getenv("QVX_BENCH_CHANGED_SYNCS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000;
}

double statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr);
  return 0;
}

fileIO::FloatTable randomWalks(std::mt19937& rng) {
  std::normal_distribution<float> step(0.0f, 1.0f);
  fileIO::FloatTable t;
  for (int c = 0; c < kChannels; ++c) {
    std::vector<float> v(kRows);
    float x = 0.0f;
    for (auto& e : v) e = x += step(rng);
    t.push_back(std::move(v));
  }
  return t;
}

fileIO::Packet typePacket(int id, const fileIO::FloatTable& sig) {
  return {{"ID", std::to_string(id)},
          {"FriendlyName", "Type " + std::to_string(id)},
          {"TroubleshootingSteps", ""},
          {"WaveCount", "20"},
          {"CloudVerified", "1"},
          {"isignored", "0"},
          {"statsCoeff", "1.0"},
          {"Signature", sig},
          {"Stats", fileIO::FloatTable(kChannels, {1.0f, 0.5f})}};
}

// Lists the three shared types and, every other listing, a fourth; takes
// every post.
class AlternatingCloud final : public CloudClient {
 public:
  explicit AlternatingCloud(fileIO::PacketList shared, fileIO::Packet extra)
      : shared_(std::move(shared)), extra_(std::move(extra)) {}
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token) override { return {}; }
  CloudListing GetAllRC(const std::string&, std::stop_token) override {
    CloudListing l;
    l.ok = true;
    l.hashID = "hash";
    l.packets = shared_;
    if (++listings_ % 2 == 1) l.packets.push_back(extra_);
    return l;
  }
  PostOutcome PostRC(const fileIO::PacketList& packets, const std::string&, const std::string&,
                     std::stop_token) override {
    PostOutcome taken{true, {}};
    for (const auto& p : packets) taken.sentIDs.push_back(fileIO::InterToInt(fileIO::packetValue(p, "ID")));
    return taken;
  }

 private:
  fileIO::PacketList shared_;
  fileIO::Packet extra_;
  long listings_ = 0;
};

struct Setup {
  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
  PreparedGroup group;
  std::unique_ptr<AlternatingCloud> cloud;

  Setup() {
    Logger::IfPrint = false;
    output.emplace_back(kGroup, true);
    context.root = dir.path();
    context.output = &output;
    context.stamp = &stamp;
    context.clock = &clock;
    context.sleeper = &clock;
    context.console = &console;
    std::filesystem::create_directories(fileIO::typesDir(dir.path(), kGroup));
    std::filesystem::create_directories(fileIO::wavesDir(dir.path(), kGroup));

    group.CLUSTER_LIMIT = kClusterLimit;
    group.state.arrays = Sig::makeRootCauseLocal(kChannels, kClusterLimit);
    group.state.numChannels = kChannels;
    group.state.RCGroupID = kGroup;
    group.rcVariable = Sig::getRootCausePoint();
    std::mt19937 rng(29);
    auto& a = group.state.arrays;
    fileIO::PacketList shared;
    for (int t = 0; t < 4; ++t) {
      const auto sig = randomWalks(rng);
      for (int c = 0; c < kChannels; ++c) {
        std::copy(sig[static_cast<std::size_t>(c)].begin(), sig[static_cast<std::size_t>(c)].end(),
                  a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, kChannels)));
        a.stats[Sig::statsOffset(t, c, kChannels)] = 1.0f;
        a.stats[Sig::statsOffset(t, c, kChannels) + 1] = 0.5f;
      }
      a.signatureInfo[static_cast<std::size_t>(t)] = kRows;
      a.meta[static_cast<std::size_t>(t)] = 20;
      const std::string id = std::to_string(t);
      group.state.metaExternal.push_back({id, "20", t == 0 ? "Normal" : "Type " + id, "", t ? "1" : "0", "0", "1.0"});
      if (t > 0) shared.push_back(typePacket(t, sig));
    }
    a.length[Sig::E_RC_SINGATUREINFO_LEN] = 4;
    group.state.numSigs = 4;
    cloud = std::make_unique<AlternatingCloud>(std::move(shared), typePacket(4, randomWalks(rng)));
    context.cloud = cloud.get();
  }
};

void BM_ChangedSyncsPeakRSS(benchmark::State& state) {
  for (auto _ : state) {
    const int syncs = changedSyncs();
    Setup s;
    int changed = 0;
    changed += syncGroupModel(s.group, s.context) ? 1 : 0;
    const double afterFirst = statusKB("VmHWM:");
    const auto heapAfterFirst = mallinfo2().uordblks;
    double afterHundred = 0;
    for (int i = 1; i < syncs; ++i) {
      changed += syncGroupModel(s.group, s.context) ? 1 : 0;
      if (i + 1 == 100) afterHundred = statusKB("VmHWM:");
    }
    state.counters["hwm_after_1_kB"] = afterFirst;
    state.counters["hwm_after_100_kB"] = afterHundred;
    state.counters["hwm_after_last_kB"] = statusKB("VmHWM:");
    state.counters["rss_after_last_kB"] = statusKB("VmRSS:");
    state.counters["heap_in_use_after_1_kB"] = static_cast<double>(heapAfterFirst) / 1024.0;
    state.counters["heap_in_use_after_last_kB"] = static_cast<double>(mallinfo2().uordblks) / 1024.0;
    state.counters["syncs"] = syncs;
    if (changed != syncs) state.SkipWithError("a synchronisation changed nothing");
  }
}
BENCHMARK(BM_ChangedSyncsPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);

// The list reply record of type `id` of `sig`, as the service holds it.
std::string wireType(int id, const fileIO::FloatTable& sig) {
  const std::string cloudID = std::to_string(kGroup * 10000 + id);
  return TestSupport::cloudRecord(cloudID, "pt-" + cloudID, TestSupport::encodedTable(sig),
                                  TestSupport::encodedTable(fileIO::FloatTable(kChannels, {1.0f, 0.5f})), "20",
                                  "Type " + std::to_string(id), "");
}

// The setup's group and store, its cloud the client against the stand-in.
struct StandIn {
  TestSupport::CloudServer server;
  Setup s;
  std::ostringstream statusLines;
  std::unique_ptr<Analyra::federated::Client> client;
  std::vector<std::string> shared;  // the records of types 1 to 3
  std::string extra;                // a fourth type of the cloud's own

  StandIn() {
    Analyra::federated::ClientSettings c;
    c.baseURL = server.baseURL();
    c.USERNAME = "bench-user";
    c.PASSWORD = "bench-pw";
    c.APIkey = "bench-key";
    c.http.caFile = server.caFile().string();
    client = std::make_unique<Analyra::federated::Client>(c, Support::CurlLibrary::process(), s.clock, s.clock,
                                                          statusLines);
    (void)client->GetAccessToken();
    s.context.cloud = client.get();
    const auto& a = s.group.state.arrays;
    for (int t = 1; t < 4; ++t) shared.push_back(wireType(t, typeTable(a, t)));
    std::mt19937 rng(31);
    extra = wireType(4, randomWalks(rng));
  }
  static fileIO::FloatTable typeTable(const Sig::ROOTCAUSE_LOCAL& a, int t) {
    fileIO::FloatTable sig;
    for (int c = 0; c < kChannels; ++c) {
      const auto at = a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(t, c, kChannels));
      sig.emplace_back(at, at + kRows);
    }
    return sig;
  }
  void list(bool withExtra) {
    auto records = shared;
    if (withExtra) records.push_back(extra);
    server.fallback(TestSupport::CloudServer::kListPath, {200, TestSupport::listReply(records), {}, false});
  }
};

void BM_SyncAgainstStandIn(benchmark::State& state) {
  const bool changed = state.range(0) != 0;
  StandIn stand;
  stand.list(false);
  long n = 0, changes = 0;
  for (auto _ : state) {
    if (changed) stand.list(++n % 2 == 1);
    changes += syncGroupModel(stand.s.group, stand.s.context) ? 1 : 0;
  }
  if (changes != (changed ? static_cast<long>(state.iterations()) : 0))
    state.SkipWithError("the synchronisations did not change the model as set up");
  state.counters["posts"] =
      static_cast<double>(stand.server.requests(TestSupport::CloudServer::kAddUpdatePath).size());
}
BENCHMARK(BM_SyncAgainstStandIn)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ClusterMergeAgainstStandIn(benchmark::State& state) {
  StandIn stand;
  stand.list(false);
  // The library has just clustered a fifth type (row 4), which has no
  // meta row yet.
  auto clustered = stand.s.group.state;
  {
    auto& a = clustered.arrays;
    std::mt19937 rng(37);
    const auto sig = randomWalks(rng);
    for (int c = 0; c < kChannels; ++c) {
      std::copy(sig[static_cast<std::size_t>(c)].begin(), sig[static_cast<std::size_t>(c)].end(),
                a.signature.begin() + static_cast<std::ptrdiff_t>(Sig::sigOffset(4, c, kChannels)));
      a.stats[Sig::statsOffset(4, c, kChannels)] = 1.0f;
      a.stats[Sig::statsOffset(4, c, kChannels) + 1] = 0.5f;
    }
    a.signatureInfo[4] = kRows;
    a.meta[4] = 10;
    a.length[Sig::E_RC_SINGATUREINFO_LEN] = 5;
  }
  AnalysisEnv env;
  env.engine = &stand.s.context;
  PreparedGroup g;
  g.CLUSTER_LIMIT = kClusterLimit;
  long stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g.state = clustered;
    state.ResumeTiming();
    storeClusteredTypes(g, env);
    stored += g.state.metaExternal.size() == 5 && g.state.metaExternal[4][fileIO::kMetaCloudVerified] == "1";
  }
  if (stored != static_cast<long>(state.iterations())) state.SkipWithError("the new type was not stored verified");
}
BENCHMARK(BM_ClusterMergeAgainstStandIn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
