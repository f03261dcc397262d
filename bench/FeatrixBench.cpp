// Feature shaping, one message at a time: decode, windows, feature steps
// (both paths), per-location tables, feed encoding; for 10, 100 and 1000
// channels at window lengths 50, 5 000 and 500 000, in steady state (the
// windows already full). Logging and the bus are left out: they are I/O,
// measured apart (the raw-record log text below).
//
// Counters: values_per_window, table_MB (window storage of both paths as
// allocated), rss_MB (resident size after setup), hwm_MB (process peak).
//
// The combinations beyond 10 million window values per list (100 × 500 000
// and 1000 × 500 000 channels × window) need several GB; they run only with
// FEATRIX_BENCH_FULL=1 in the environment, so the smoke run stays small.
//
// The capped cycle: a cycle that never ends, in one group of 50 or 400
// channels, through the whole pipeline until it goes out at its byte limit.
// It runs first, so that the process peak it reports is its own.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "ChannelWindows.h"
#include "FeatureSteps.h"
#include "FeedBuilder.h"
#include "Pipeline.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SensorMessage.h"

namespace {

using namespace Featrix;

double status_mb_of(const char* file, const char* field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::string(field).size(), nullptr) / 1024.0;
  }
  return 0;
}

double status_mb(const char* field) { return status_mb_of("/proc/self/status", field); }

class FixedNoise final : public NoiseSource {
 public:
  double uniform01() override { return 0.5; }
};

// Takes the process's peak resident size back to its current size (a
// kernel feature since Linux 4.0); false when it cannot.
bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

// Standard output to /dev/null while alive: the pipeline logs every message.
class QuietStdout {
 public:
  QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

class NoPause final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

// Keeps the size of each published cycle; with `encipher`, enciphers it as
// the bus wrapper does outside pass-through mode.
class CycleOutbox final : public Outbox {
 public:
  explicit CycleOutbox(bool encipher) : encipher_(encipher) {}
  void publish(const std::string& channel, const std::string& payload) override {
    if (channel.rfind("SecretAbnormalCycle_", 0) != 0) return;
    payload_bytes = payload.size();
    if (encipher_) benchmark::DoNotOptimize(SafeRedis::Custom_encrypt("bench-bus-key", payload).size());
    ++cycles;
  }
  void announce_start() override {}
  void stamp(const std::string&) override {}
  std::size_t payload_bytes = 0;
  int cycles = 0;

 private:
  bool encipher_;
};

void BM_CappedCycle(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool encipher = state.range(1) != 0;
  Settings s;
  s.AiFeedRate = 1000;
  s.SplitCounter = 1;
  s.SendRaw = false;
  s.Health_groups = {{1, true, "Non-Accumulative", "tag"}};
  std::string payload = "{";
  for (int i = 0; i < channels; ++i) {
    s.Channels.push_back({"channel_" + std::to_string(i), i + 1, "", 1000, 1, "127.0.0.1:5005", {}});
    payload += '"' + std::to_string(i + 1) + "\":[" + std::to_string(1000.0 / (i + 3)) + "],";
  }
  payload += "\"tag\":[1]}";
  double rss_before = 0, peak = 0;
  std::size_t rows = 0, bytes = 0;
  bool reset = false;
  for (auto _ : state) {
    CycleOutbox outbox(encipher);
    NoPause pause;
    FixedNoise noise;
    std::ostream console(nullptr);
    {
      QuietStdout quiet;
      reset = reset_peak();
      rss_before = status_mb("VmRSS:");
      auto pipeline = Pipeline::create(s, {outbox, Support::system_clock(), pause, noise, console});
      if (!pipeline) {
        state.SkipWithError(pipeline.error().text.c_str());
        return;
      }
      for (rows = 0; outbox.cycles == 0 && rows <= kMaxCycleRows; ++rows) {
        (void)pipeline.value()->process(payload);
      }
      peak = status_mb("VmHWM:");
    }
    bytes = outbox.payload_bytes;
  }
  const double payload_mb = double(bytes) / (1024.0 * 1024.0);
  state.counters["rows"] = double(rows - 1);
  state.counters["payload_MB"] = payload_mb;
  state.counters["peak_rise_MB"] = peak - rss_before;
  state.counters["peak_per_payload"] = payload_mb > 0 ? (peak - rss_before) / payload_mb : 0;
  if (!reset) state.SetLabel("peak not reset: figures include earlier work");
}
BENCHMARK(BM_CappedCycle)
    ->ArgsProduct({{50, 400}, {0, 1}})
    ->ArgNames({"channels", "enciphered"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Channels with a moving average over the whole window, then the variance
// of its outputs, then a normalisation: two O(window) steps per channel.
Settings make_settings(int channels, int window) {
  Settings s;
  s.AiFeedRate = 1000;
  s.SplitCounter = 1;
  s.SendRaw = true;
  for (int i = 0; i < channels; ++i) {
    ChannelSettings c;
    c.ChanName = "channel_" + std::to_string(i);
    c.SensID = i + 1;
    c.SensName = c.ChanName;
    c.SampleRate = 1000;
    c.Group = 1 + i % 4;
    c.InputLocation = "127.0.0.1:5005";
    c.FE_order = {{2, {double(window)}}, {6, {double(window)}}, {4, {0, 10}}};
    s.Channels.push_back(c);
  }
  s.Health_groups = {{1, true, "Non-Accumulative", "tag"}};
  return s;
}

std::string make_payload(int channels, double base) {
  std::string p = "{";
  for (int i = 0; i < channels; ++i) {
    p += '"';
    p += std::to_string(i + 1);
    p += "\":[";
    p += std::to_string(base + i * 0.25);
    p += "],";
  }
  p += "\"tag\":[1]}";
  return p;
}

double table_mb(const ChannelTables& t) {
  double values = 0;
  for (const auto& [name, r] : t.internalUserDataDs) {
    values += static_cast<double>(r.ValueRaw.capacity() + r.ValueFe.capacity());
    for (const auto& w : r.CalcSteps) values += static_cast<double>(w.capacity());
  }
  for (const auto& [name, r] : t.internalRAWUserDataDs) values += static_cast<double>(r.ValueFe.capacity());
  return values * sizeof(double) / (1024.0 * 1024.0);
}

void BM_OneMessage(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const double per_list = double(channels) * window;
  if (per_list > 1e7 && std::getenv("FEATRIX_BENCH_FULL") == nullptr) {
    state.SkipWithError("large combination: set FEATRIX_BENCH_FULL=1 (needs several GB)");
    return;
  }
  // The input window and the first step's window (the later steps read
  // only the newest value), of 8-byte values.
  const double needed_mb = per_list * 8 * 2 / (1024.0 * 1024.0);
  if (needed_mb > 0.7 * status_mb_of("/proc/meminfo", "MemAvailable:")) {
    state.SkipWithError(("needs about " + std::to_string(int(needed_mb / 1024)) +
                         " GB of window storage, more than this machine has free").c_str());
    return;
  }
  Settings settings = make_settings(channels, window);
  auto made = initialize_all_ds(settings);
  if (!made) {
    state.SkipWithError(made.error().text.c_str());
    return;
  }
  ChannelTables tables = std::move(made).value();
  // Steady state: full input windows (the step windows start full of zeros).
  std::vector<double> history(static_cast<std::size_t>(window));
  for (std::size_t i = 0; i < history.size(); ++i) history[i] = double(i % 97) * 0.5;
  for (auto& [name, r] : tables.internalUserDataDs) r.ValueRaw.append_keep_last(history, history.size());
  FixedNoise noise;
  auto sensors = tables.internal_sensor_info_ds;
  const std::string payloads[2] = {make_payload(channels, 1.5), make_payload(channels, 2.5)};
  std::size_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    SensorMessage message = get_json_map_slice(payloads[n++ & 1]);
    auto split = split_message(std::move(message), settings.Health_groups, sensors);
    insertInternalUserDataDs(tables, split.channels, true,
                             [](const std::string&, const UserDataDs&, const RawUserDataDs&) {});
    for (auto& [name, r] : tables.internalRAWUserDataDs) {
      benchmark::DoNotOptimize(raw_pass(tables.internalUserDataDs.at(name), r));
    }
    for (auto& [name, r] : tables.internalUserDataDs) benchmark::DoNotOptimize(feature_pass(r, noise));
    update_locations(tables.internalRAWUserDataDs, tables.internal_redis_info_ds_raw);
    update_locations(tables.internalUserDataDs, tables.internal_redis_info_ds);
    auto feed = build_feed(settings.Channels, tables.location_order, tables.internal_redis_info_ds);
    auto raw = build_feed(settings.Channels, tables.location_order, tables.internal_redis_info_ds_raw);
    auto text = feed_payload(feed.values);
    auto raw_text = feed_payload(raw.values);
    bytes += text.value().size() + raw_text.value().size();
  }
  state.counters["values_per_window"] = window;
  state.counters["table_MB"] = table_mb(tables);
  state.counters["rss_MB"] = status_mb("VmRSS:");
  state.counters["hwm_MB"] = status_mb("VmHWM:");
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void message_args(benchmark::internal::Benchmark* b) {
  for (int channels : {10, 100, 1000}) {
    for (int window : {50, 5000, 500000}) b->Args({channels, window});
  }
}
BENCHMARK(BM_OneMessage)->Apply(message_args)->Unit(benchmark::kMillisecond);

// The raw-record text that the program logs per channel per message: the
// whole record, windows included.
void BM_RawRecordText(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  auto tables = initialize_all_ds(make_settings(1, window)).value();
  auto& r = tables.internalUserDataDs.begin()->second;
  const auto& raw = tables.internalRAWUserDataDs.begin()->second;
  std::vector<double> history(static_cast<std::size_t>(window), 123.456);
  r.ValueRaw.append_keep_last(history, history.size());
  std::size_t bytes = 0;
  for (auto _ : state) bytes += record_text(r, raw).size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawRecordText)->Arg(50)->Arg(5000)->Arg(500000)->Unit(benchmark::kMillisecond);

// The record lines of one channel over a stream of messages, one new value
// each (values of a sensor's kind: a few digits, all different), made anew
// (range(1) 0, as the lines were made before) or with the channel's memo
// of the line before (1, as the pipeline makes them).
void BM_RawRecordLines(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const bool with_memo = state.range(1) != 0;
  auto tables = initialize_all_ds(make_settings(1, window)).value();
  auto& r = tables.internalUserDataDs.begin()->second;
  const auto& raw = tables.internalRAWUserDataDs.begin()->second;
  RecordTextMemo memo;
  std::uint64_t k = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ++k;
    r.ValueRaw.push_keep_last(20.0 + static_cast<double>(k % 7919) * 0.0137, static_cast<std::size_t>(window));
    bytes += (with_memo ? record_text(r, raw, memo) : record_text(r, raw)).size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RawRecordLines)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);

// The heap bytes in use, small blocks and mapped ones alike.
std::size_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Window memory of both paths as the heap holds it once the tables are
// built, for the three-step channels above: bytes per channel per window
// slot, and the whole in MB (10^6 bytes).
void BM_WindowMemory(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  const Settings settings = make_settings(channels, window);
  double bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto tables = initialize_all_ds(settings);
    if (!tables) {
      state.SkipWithError(tables.error().text.c_str());
      return;
    }
    bytes = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(tables);
  }
  state.counters["bytes_per_slot"] = bytes / (double(channels) * window);
  state.counters["heap_MB"] = bytes / 1e6;
}
BENCHMARK(BM_WindowMemory)
    ->Args({10, 5000})
    ->Args({10, 500000})
    ->ArgNames({"channels", "window"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
