// The output program's image step for one vision result: base64 text to
// bytes, JPEG decode, JPEG encode at quality 75 and the staging file
// written, for a 640x480 and a 1920x1080 colour image (a gradient with
// seeded noise, so the encoder sees camera-like detail). The band
// message's decoding. The sync message's encoding at 6, 50 and 500
// channels, the encoder beside the reference it replaced. The sync task's
// handling of a band message at 50 and 500 channels.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "AlertIds.h"
#include "ApmMessages.h"
#include "EnvelopeReference.h"
#include "FaultDetection.h"
#include "Readers.h"
#include "Records.h"
#include "Support_Core/Base64.h"
#include "VisionImage.h"

namespace {

std::vector<unsigned char> camera_like_jpeg(int w, int h) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  std::vector<unsigned char> px(std::size_t(w) * std::size_t(h) * 3u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const int v = (x * 255 / w + y * 128 / h + c * 60) % 256 + noise(rng);
        px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3u + std::size_t(c)] =
            static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  tjhandle t = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

std::string base64(const std::vector<unsigned char>& b) {
  return Support::encode_base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void BM_ToFile(benchmark::State& state) {
  const std::string text = base64(camera_like_jpeg(int(state.range(0)), int(state.range(1))));
  const auto dir = std::filesystem::temp_directory_path() / ("dispatra-bench-" + std::to_string(::getpid()));
  const std::string file = (dir / "temp.jpeg").string();
  for (auto _ : state) {
    auto bytes = Dispatra::decode_base64(text);
    auto image = Dispatra::reencode_jpeg(bytes.value());
    if (!image || !Dispatra::write_staging_file(file, image.value())) {
      state.SkipWithError("the image step failed");
      break;
    }
    benchmark::DoNotOptimize(image.value().data());
  }
  state.counters["base64_bytes"] = double(text.size());
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ToFile)->Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

// A band message of one group with `range(0)` channels: the decoding
// should grow with the message, not with its square.
void BM_DecodeBands(benchmark::State& state) {
  std::string text = R"({"1":{)";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ',';
    text.append("\"c").append(std::to_string(i)).append("\":{\"U\":1,\"R\":0.5,\"L\":0}");
  }
  text += "}}";
  for (auto _ : state) {
    auto bands = Dispatra::decode_cognira(text);
    benchmark::DoNotOptimize(bands);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeBands)->Arg(1000)->Arg(3000)->Arg(10000)->Arg(30000)->Complexity()->Unit(benchmark::kMillisecond);

// The sync pass's encoding of a band message of `range(0)` channels in
// groups of ten, as the road builds it: every record weighed against the
// limit while the message is put together, then the envelope encoded
// within the limit. The reference is the encoding the program had before;
// both give the same bytes (checked here too, and in the tests).
Dispatra::MQTTMsg<Dispatra::quorVexMsg> sync_message(std::int64_t channels) {
  Dispatra::MQTTMsg<Dispatra::quorVexMsg> msg{"02:51:76:00:00:01_NexiloPlus",
                                              Dispatra::SYNC_CHANNEL_DEFINITION_ID, {}};
  for (std::int64_t i = 0; i < channels; ++i) {
    Dispatra::quorVexMsg r;
    r.device_id = msg.device_id;
    r.edge_datetime = "2026-12-17T08:05:07.042Z";
    r.use_case_id = Dispatra::kUseCaseApm;
    r.sensor_id = "c" + std::to_string(101 + i);
    r.sensor_name = "ch" + std::to_string(i + 1);
    r.upper_bound = 1.2345678901234567 + double(i);
    r.normalized_value = 0.5 + double(i) / 7;
    r.lower_bound = -0.25 * double(i);
    r.location_name = "Bench";
    r.device_os = "linux";
    r.group_id = i / 10 + 1;
    r.group_name = "Group" + std::to_string(i / 10 + 1);
    r.rank = i % 10 + 1;
    msg.records.push_back(std::move(r));
  }
  return msg;
}

template <bool Reference>
void BM_SyncEncode(benchmark::State& state) {
  const auto msg = sync_message(state.range(0));
  const auto want = Dispatra::reference::encode_within(msg, Dispatra::kMaxPublishedBytes);
  const auto got = Dispatra::encode_within(msg, Dispatra::kMaxPublishedBytes);
  if (!want || !got || got.value().text != want.value().text) {
    state.SkipWithError("the encoder and the reference differ");
    return;
  }
  for (auto _ : state) {
    std::size_t weighed = 0;
    for (const auto& r : msg.records) {
      weighed += (Reference ? Dispatra::reference::encoded_size(r) : Dispatra::encoded_size(r)).value_or(0);
    }
    auto e = Reference ? Dispatra::reference::encode_within(msg, Dispatra::kMaxPublishedBytes)
                       : Dispatra::encode_within(msg, Dispatra::kMaxPublishedBytes);
    benchmark::DoNotOptimize(weighed);
    benchmark::DoNotOptimize(e.value().text.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(want.value().text.size()));
  state.counters["message_bytes"] = double(want.value().text.size());
}
BENCHMARK_TEMPLATE(BM_SyncEncode, true)->Name("BM_SyncEncode/reference")->Arg(6)->Arg(50)->Arg(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_SyncEncode, false)->Name("BM_SyncEncode/current")->Arg(6)->Arg(50)->Arg(500)
    ->Unit(benchmark::kMicrosecond);

// The sync task's work on one band message, as Routine_APM_Sync does it
// without the bus and the log: the message decoded, the fault detection
// and the sync message built from it, both encoded within the limit.
// `range(0)` configured channels "ch1".. in health groups of ten, each
// message naming all of them, a few outside their band (so that the
// detector raises alerts and back-to-normal records now and then), and
// one name the configuration does not know. Kept out of line so that a profiler (valgrind
// --tool=callgrind --toggle-collect='*handle_band_message*') counts the
// pass alone; the instruction counts in bench/README.md are its figures.
namespace {

class FixedClock final : public Support::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::seconds(1'700'000'000)); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(1));
  }
};

Configuration::ConfigStruct band_config(std::int64_t channels) {
  Configuration::ConfigStruct c;
  c.General.Location_Name = "Bench";
  c.AI_general.SplitCounter = 10;
  c.Outlane.DeviceName = "Bench device";
  c.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity = "moderate";
  for (std::int64_t g = 1; g <= (channels + 9) / 10; ++g) {
    Configuration::HealthGroup h;
    h.GroupID = static_cast<std::int32_t>(g);
    h.GroupName = "Group" + std::to_string(g);
    c.Health_groups.push_back(h);
  }
  for (std::int64_t i = 0; i < channels; ++i) {
    Configuration::Channel ch;
    ch.ChanName = "ch" + std::to_string(i + 1);
    ch.Group = static_cast<std::int32_t>(i / 10 + 1);
    ch.GroupRank = static_cast<std::int32_t>(i % 10 + 1);
    ch.SensID = static_cast<std::int32_t>(101 + i);
    ch.SensName = "Sensor " + ch.ChanName;
    c.Channels.push_back(ch);
  }
  return c;
}

std::vector<std::string> band_messages(std::int64_t channels) {
  std::vector<std::string> out;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> level(-5.0f, 5.0f);
  std::uniform_int_distribution<int> percent(0, 99);
  for (int m = 0; m < 16; ++m) {
    std::string text = "{";
    for (std::int64_t i = 0; i < channels; ++i) {
      if (i % 10 == 0) text += (i > 0 ? "},\"" : "\"") + std::to_string(i / 10 + 1) + "\":{";
      else text += ',';
      const float low = level(rng);
      const float high = low + 2.0f;
      const float r = percent(rng) < (m < 8 ? 2 : 20) ? high + 1.5f : low + 1.0f;
      text += "\"ch" + std::to_string(i + 1) + "\":{\"U\":" + std::to_string(high) +
              ",\"R\":" + std::to_string(r) + ",\"L\":" + std::to_string(low) + "}";
    }
    text += ",\"unknown\":{\"U\":1,\"R\":0,\"L\":0}}}";
    out.push_back(text);
  }
  return out;
}

struct BandRoad {
  explicit BandRoad(std::int64_t channels)
      : config(band_config(channels)), ids(clock),
        detector(config, Dispatra::FaultDetector::Mode::Normal, "dev", ids, clock) {}
  Configuration::ConfigStruct config;
  FixedClock clock;
  Dispatra::Type ids;
  Dispatra::FaultDetector detector;
  Dispatra::BandEntries entries;
};

// The bytes of both messages, 0 when the band message did not decode.
__attribute__((noinline)) std::size_t handle_band_message(BandRoad& road, const std::string& payload) {
  auto bands = Dispatra::decode_cognira(payload);
  if (!bands) return 0;
  Dispatra::Notes notes;
  road.detector.channels().resolve(bands.value(), road.entries);
  auto faults = road.detector.detect(bands.value(), road.entries, notes);
  std::size_t bytes = 0;
  if (faults) {
    auto e = Dispatra::encode_within(faults.value(), Dispatra::kMaxPublishedBytes);
    if (e) bytes += e.value().text.size();
  }
  auto e = Dispatra::encode_apm_sync_message(bands.value(), road.entries, road.config, "dev", road.clock, notes);
  if (e) bytes += e.value().text.size();
  return bytes;
}

}  // namespace

// One iteration is one turn of the 16 messages, so that every count (a
// profiler's too) covers the same mix of them.
void BM_BandPass(benchmark::State& state) {
  BandRoad road(state.range(0));
  const auto messages = band_messages(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& m : messages) {
      const std::size_t out = handle_band_message(road, m);
      if (out == 0) {
        state.SkipWithError("a band message gave nothing");
        return;
      }
      bytes += out;
    }
  }
  const double handled = double(state.iterations()) * double(messages.size());
  state.SetItemsProcessed(std::int64_t(handled));
  state.counters["out_bytes_per_message"] = double(bytes) / handled;
}
BENCHMARK(BM_BandPass)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
