// Costs of the shared library that every program pays per message:
// - the bus cipher on one value of 16 B, 1 KiB and 32 KiB (a large feed),
//   enciphered and deciphered;
// - one log line of about 200 bytes through the file-only logger into a
//   1 MB rotating file with one backup (the programs' setting), process CPU
//   time, so the background compression and flushing count; the same
//   through Printf;
// - the default text of 500 window values of several magnitudes appended to
//   one line, as the feature shaping's record lines write them;
// - the writes that go out before a feed (SET of a stamp, two PUBLISHes)
//   against a local redis-server, one round trip each or in one batch; only
//   where redis-server is on the PATH.
// CPU time of the bus cases is this process's share; the server's is apart.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Logging_Core/Logger.h"
#include "Logging_Core/TextForm.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "SafeRedis_Core/RedisClient.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

const std::string kKey = "bench-bus-key-of-24-byte";

std::string sample_text(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

void BM_BusEncrypt(benchmark::State& state) {
  const std::string plain = sample_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SafeRedis::Custom_encrypt(kKey, plain).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BusEncrypt)->Arg(16)->Arg(1024)->Arg(32768);

void BM_BusDecrypt(benchmark::State& state) {
  const std::string cipher = SafeRedis::Custom_encrypt(kKey, sample_text(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(SafeRedis::Custom_decrypt(kKey, cipher).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BusDecrypt)->Arg(16)->Arg(1024)->Arg(32768);

void BM_LogLine(benchmark::State& state) {
  TestSupport::TempDir dir("qvx-bench-log");
  TestSupport::ScopedCwd cwd(dir.path());
  Logger::Intialization("Bench.txt", 1, 1);
  const std::string filler(160, 'v');
  long i = 0;
  for (auto _ : state) Logger::InfoLogOnly.Println("value", ++i, filler);
  Logger::Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->MeasureProcessCPUTime()->UseRealTime();

void BM_LogPrintf(benchmark::State& state) {
  TestSupport::TempDir dir("qvx-bench-log");
  TestSupport::ScopedCwd cwd(dir.path());
  Logger::Intialization("Bench.txt", 1, 1);
  const std::string filler(160, 'v');
  long i = 0;
  for (auto _ : state) Logger::InfoLogOnly.Printf("value %ld %s", ++i, filler.c_str());
  Logger::Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf)->MeasureProcessCPUTime()->UseRealTime();

void BM_WindowValuesText(benchmark::State& state) {
  std::vector<double> values;
  for (int i = 0; i < 500; ++i) values.push_back((i % 7 == 0 ? 1e-6 : 1.0) * (i * 37.25 + 0.1) / (1 + i % 13));
  std::string line;
  for (auto _ : state) {
    line.clear();
    Logger::append_operand(line, values);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_WindowValuesText);

bool have_redis_server() {
  return std::system("command -v redis-server >/dev/null 2>&1") == 0;
}

// One server for the bus cases, started on first use.
TestSupport::RedisServer* bench_server() {
  static std::unique_ptr<TestSupport::RedisServer> server = [] {
    return have_redis_server() ? std::make_unique<TestSupport::RedisServer>() : nullptr;
  }();
  return server.get();
}

// batched 0: a round trip for each write, as a program without batches;
// batched 1: the three in one WriteBatch.
void BM_FeedWrites(benchmark::State& state) {
  auto* server = bench_server();
  if (server == nullptr) {
    state.SkipWithError("no redis-server");
    return;
  }
  SafeRedis::set_process_values("None", "02:00:00:00:00:01", "bench-api-key");
  const SafeRedis::RedisClient client(server->address());
  const std::string feed = sample_text(2048);
  const bool batched = state.range(0) != 0;
  for (auto _ : state) {
    if (!batched) {
      (void)client.set("Featrix_Nano_TS", "1715000000000000000");
      SafeRedis::Publish(client, "raw", feed, SafeRedis::Custom_encrypt);
      SafeRedis::Publish(client, "feed", feed, SafeRedis::Custom_encrypt);
      continue;
    }
    SafeRedis::WriteBatch batch;
    batch.Set_UnSafe("Featrix_Nano_TS", "1715000000000000000");
    batch.Publish("raw", feed, SafeRedis::Custom_encrypt);
    batch.Publish("feed", feed, SafeRedis::Custom_encrypt);
    benchmark::DoNotOptimize(batch.send(client).ok());
  }
}
BENCHMARK(BM_FeedWrites)->ArgName("batched")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
