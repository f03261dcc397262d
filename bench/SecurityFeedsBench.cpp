// One cycle of each security feed with the sensor pauses off and no server:
// the probes, the sensor evaluations (no threshold, so only their
// bookkeeping) and the encoded message, over the /proc snapshot of the
// security tests and over this machine's /proc.
#include <benchmark/benchmark.h>

#include <string>

#include "HostProbes.h"
#include "SensorStates.h"
#include "SyncFeeds.h"

namespace {

using namespace Dispatra;

class NoPause final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop = {}) override { return !stop.stop_requested(); }
};

struct Bench {
  explicit Bench(const std::string& proc)
      : probes(HostSources{.proc = ProcRoot(proc)}),
        alerts(AlertContext{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:01", [] { return false; },
                            &Support::system_clock(), nullptr}),
        sensors(SensorContext{.host_name = "board",
                              .ip = "192.168.1.20",
                              .alerts = &alerts,
                              .log = nullptr,
                              .clock = &Support::system_clock(),
                              .sleeper = &no_pause,
                              .console = nullptr}),
        metric(context(), probes.system),
        traffic(context(), probes.system, probes.network) {}
  FeedContext context() {
    return FeedContext{.device_id = "aa:bb:cc:00:00:01",
                       .host_name = "board",
                       .gateway_mac = "02:00:00:00:00:01",
                       .latitude = 0,
                       .longitude = 0,
                       .location_name = "",
                       .network = [] { return false; },
                       .output = nullptr,  // no overrides are read
                       .route = nullptr,   // nothing is sent
                       .sensors = &sensors,
                       .thresholds = &thresholds,
                       .clock = &Support::system_clock(),
                       .sleeper = &no_pause,
                       .console = nullptr};
  }
  HostProbes probes;
  NoPause no_pause;
  SecurityAlerts alerts;
  SensorStates sensors;
  Thresholds thresholds;  // all 0: the evaluations raise nothing
  MetricFeed metric;
  TrafficFeed traffic;
};

const char* proc_of(int which) { return which == 0 ? QVX_SECURITY_PROC_FIXTURE : "/proc"; }

void BM_MetricCycle(benchmark::State& state) {
  Bench b(proc_of(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const MetricFigures f = b.metric.measure();
    b.metric.evaluate(f);
    auto text = b.metric.message(f);
    bytes = text ? text.value().size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(state.range(0) == 0 ? "fixture /proc" : "this machine's /proc");
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TrafficCycle(benchmark::State& state) {
  Bench b(proc_of(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const TrafficFigures f = b.traffic.measure();
    b.traffic.evaluate(f);
    auto text = b.traffic.message(f);
    bytes = text ? text.value().size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(state.range(0) == 0 ? "fixture /proc" : "this machine's /proc");
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TrafficCycle)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
