// The output program's image step for one vision result: base64 text to
// bytes, JPEG decode, JPEG encode at quality 75 and the staging file
// written, for a 640x480 and a 1920x1080 colour image (a gradient with
// seeded noise, so the encoder sees camera-like detail).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "Readers.h"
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

BENCHMARK_MAIN();
