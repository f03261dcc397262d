// The output program's image step for one vision result: base64 text to
// bytes, JPEG decode, JPEG encode at quality 75 and the staging file
// written, for a 640x480 and a 1920x1080 colour image (a gradient with
// seeded noise, so the encoder sees camera-like detail). The band
// message's decoding. The sync message's encoding at 6, 50 and 500
// channels, the encoder beside the reference it replaced.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "EnvelopeReference.h"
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

BENCHMARK_MAIN();
