// The feature shaping's heartbeat poll against a real redis-server, on the
// enciphered bus: the former poll (a PING, then a GET through the wrapper
// that enciphers the key's name again, two round trips) beside the
// program's (both in one round trip, the name enciphered once per wait).
// The figure is this process's CPU per poll; the server's is its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include "FeedBuilder.h"
#include "Program.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/RedisServer.h"

namespace {

class NoPause final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token stop = {}) override { return !stop.stop_requested(); }
};

TestSupport::RedisServer* bench_server() {
  static std::unique_ptr<TestSupport::RedisServer> server = [] {
    return std::system("command -v redis-server >/dev/null 2>&1") == 0 ? std::make_unique<TestSupport::RedisServer>()
                                                                        : nullptr;
  }();
  return server.get();
}

// poll 0: the former poll; poll 1: the program's. One iteration is a wait
// of 20 polls on a key that does not move.
void BM_HeartbeatPoll(benchmark::State& state) {
  auto* server = bench_server();
  if (server == nullptr) {
    state.SkipWithError("no redis-server");
    return;
  }
  SafeRedis::set_process_values("None", "02:42:ac:11:00:02_NexiloPlus", "test-api-key-0123456789");
  const std::string addr = server->address();
  auto client = Featrix::make_client(addr);
  SafeRedis::Set(client, Featrix::kHeartbeatKey, "1700000000", 0, SafeRedis::Custom_encrypt);
  NoPause sleeper;
  std::ostringstream console;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      for (int poll = 0; poll < 20; ++poll) {
        client = Featrix::maintain_redis_connection(client, addr, 0, "", sleeper, console);
        auto value = SafeRedis::Get(client, Featrix::kHeartbeatKey, SafeRedis::Custom_decrypt);
        benchmark::DoNotOptimize(value);
      }
    } else {
      auto [next, changed] = Featrix::check_active_key(client, addr, Featrix::kHeartbeatKey, sleeper, console);
      benchmark::DoNotOptimize(changed);
      client = next;
    }
    console.str("");
  }
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_HeartbeatPoll)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
