// Intake's per-payload and per-period costs: parse + format + filter +
// enqueue of one payload, and the drain-and-average of one feed period.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Averaging.h"
#include "PayloadRoad.h"
#include "PreProcessorQueue.h"
#include "Records.h"

namespace {

using namespace Intakor;

std::vector<ChannelSensor> channels(int n) {
  std::vector<ChannelSensor> c;
  for (int i = 0; i < n; ++i) c.push_back({1000 + i, "sensor_" + std::to_string(i)});
  return c;
}

// One payload with `n` sensors keyed by id, one reading each.
std::string payload_by_id(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += '"';
    s += std::to_string(1000 + i);
    s += "\":[{\"T\":1700000000123,\"V\":";
    s += std::to_string(i);
    s += ".25}]";
  }
  return s + "}";
}

// The same readings as named records (the Kepware shape).
std::string payload_named(int n) {
  std::string s = "{\"values\":[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"sensor_" + std::to_string(i) + "\",\"t\":1700000000123,\"v\":" + std::to_string(i) + ".25}";
  }
  return s + "]}";
}

void run_payload(benchmark::State& state, const std::string& text) {
  int n = static_cast<int>(state.range(0));
  ChannelIndex index(channels(n));
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(std::to_string(1000 + i));
  Whitelist whitelist(ids.begin(), ids.end());
  PreProcessorQueue queue(100);
  for (auto _ : state) {
    Payload p = Payload::parse(text);
    FilterOutcome out = format_and_filter(p, index, whitelist);
    if (!out.table.ok()) state.SkipWithError("payload refused");
    queue.Enqueue(DataStruct{std::move(out.table.value())});
    if (queue.GetSize() == 100) {
      // Make room again without timing the drain (it logs per key).
      state.PauseTiming();
      (void)queue.DequeueAll();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_PayloadById(benchmark::State& state) {
  run_payload(state, payload_by_id(static_cast<int>(state.range(0))));
}
void BM_PayloadNamedRecords(benchmark::State& state) {
  run_payload(state, payload_named(static_cast<int>(state.range(0))));
}

// A feed period: 10 queued batches of `n` sensors, merged, averaged, ordered
// and written as the SensorValues text.
void BM_DrainAndAverage(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<DataStruct> batches(10);
  for (int b = 0; b < 10; ++b) {
    for (int i = 0; i < n; ++i) {
      batches[b].Data[std::to_string(1000 + i)] = {{1700000000000 + b, b * 0.5 + i}};
    }
  }
  for (auto _ : state) {
    AverageResult r = average_batches(batches);
    auto text = encode_sensor_values(sort_by_unix_timestamp(std::move(r.batch)));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_PayloadById)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PayloadNamedRecords)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_DrainAndAverage)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
