// One cycle of each security feed with the sensor pauses off and no server:
// the probes, the sensor evaluations (no threshold, so only their
// bookkeeping) and the encoded message, over the /proc snapshot of the
// security tests and over this machine's /proc.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HostProbes.h"
#include "ProcRoot.h"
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

// Reading the host's TCP table, as the device facts do every async cycle,
// with the program's reader (64 KiB reads) against a stdio loop of 4 KiB
// reads, which makes the kernel walk its table again for every 4 KiB. The
// argument is the number of extra listening loopback sockets that make the
// table long.
class Sockets {
 public:
  explicit Sockets(int n) {
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

void BM_ReadTcpTable(benchmark::State& state) {
  Sockets sockets(static_cast<int>(state.range(0)));
  const ProcRoot proc;
  std::size_t lines = 0;
  for (auto _ : state) {
    (void)proc.for_each_line("net/tcp", [&](std::string_view) { ++lines; });
  }
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_ReadTcpTable)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ReadTcpTableStdio(benchmark::State& state) {
  Sockets sockets(static_cast<int>(state.range(0)));
  std::size_t lines = 0;
  for (auto _ : state) {
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr) {
      state.SkipWithError("no /proc/net/tcp");
      break;
    }
    char* buf = nullptr;
    std::size_t cap = 0;
    while (::getline(&buf, &cap, f) >= 0) ++lines;
    std::free(buf);
    std::fclose(f);
  }
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_ReadTcpTableStdio)->Arg(0)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
