// Stand-in for the outside vision engine, which inspects camera images and
// publishes one result per image on ComputerVisionOutput. This stand-in
// publishes results through the bus wrapper (enciphered unless -crypto is
// the pass-through value), one per JPEG file named after the switches, or,
// with no file, -count results carrying a generated -width x -height JPEG.
//
// Switches: -redis=<host:port> (default 127.0.0.1:5005), -QVX_API_KEY (else
// the key of config/config.json under the working directory) and -crypto as
// for every program, -cv (on unless -cv=false: the device id, and so the bus
// key, of the vision road), and the result's fields: -ImageID (default:
// the file name without extension, or "image-<n>"; with several results a
// given id gets "-<n>" appended), -ShiftID, -GroupID, -GroupName,
// -InspectionCount, -Classification, -Confidence, -QualityScore,
// -NormalConfidence, -Status. -interval_ms pauses between results;
// -wait_subscribers waits up to this many seconds for a subscriber of
// ComputerVisionOutput (and of the plain channel -wait_also names, if any)
// before the first result (default 0).
//
// Exit status: 0 when every result was published, 1 when an image could not
// be read or made (the others are still published), 2 on bad switches.

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/JsonWriter.h"

namespace {

namespace fs = std::filesystem;
using SafeRedis::Switches;

// An image file larger than this is refused: the listener refuses such
// results anyway, and the whole file is held in memory three times.
constexpr std::uintmax_t kMaxImageFileBytes = 32u * 1024u * 1024u;
// Generated images are at most this wide and high.
constexpr std::int64_t kMaxGeneratedSide = 8192;
// At most this many generated results per run.
constexpr std::int64_t kMaxCount = 100000;

std::optional<std::string> read_file(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    std::cerr << "VisionEngine: cannot read " << path << ": " << ec.message() << std::endl;
    return std::nullopt;
  }
  if (size > kMaxImageFileBytes) {
    std::cerr << "VisionEngine: " << path << " is larger than " << kMaxImageFileBytes << " bytes" << std::endl;
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "VisionEngine: cannot read " << path << std::endl;
    return std::nullopt;
  }
  return bytes;
}

// A colour gradient, shifted by `n` so that successive images differ.
std::optional<std::string> generated_jpeg(int w, int h, int n) {
  std::vector<unsigned char> px(std::size_t(w) * std::size_t(h) * 3u);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3u + std::size_t(c)] =
            static_cast<unsigned char>(x * 3 + y * 5 + c * 70 + n * 11);
  tjhandle t = tjInitCompress();
  if (t == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::optional<std::string> jpeg;
  if (tjCompress2(t, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) == 0)
    jpeg = std::string(reinterpret_cast<const char*>(out), size);
  else
    std::cerr << "VisionEngine: cannot make an image: " << tjGetErrorStr2(t) << std::endl;
  tjFree(out);
  tjDestroy(t);
  return jpeg;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> result_json(const std::string& image_id, const std::string& jpeg) {
  const auto& s = Switches();
  Support::JsonWriter w;
  w.begin_object()
      .key("ImageID").string(image_id)
      .key("ShiftID").string(s.get_string("ShiftID"))
      .key("GroupID").integer(s.get_int("GroupID"))
      .key("GroupName").string(s.get_string("GroupName"))
      .key("InspectionCount").integer(s.get_int("InspectionCount"))
      .key("Classification").string(s.get_string("Classification"))
      .key("Confidence").number(s.get_double("Confidence"))
      .key("QualityScore").number(s.get_double("QualityScore"))
      .key("NormalConfidence").number(s.get_double("NormalConfidence"))
      .key("Status").string(s.get_string("Status"))
      .key("B64ImgData").string(base64(jpeg))
      .end_object();
  auto text = w.finish();
  if (!text) {
    std::cerr << "VisionEngine: " << text.error().text << std::endl;
    return std::nullopt;
  }
  return text.value();
}

}  // namespace

int main(int argc, char** argv) {
  auto& s = Switches();
  s.add_string("redis", "127.0.0.1:5005", "Redis address host:port");
  s.add_string("ImageID", "", "image id (default: the file name up to its first _ or ., or image-<n>)");
  s.add_string("ShiftID", "shift-1", "shift id");
  s.add_int("GroupID", 1, "group id");
  s.add_string("GroupName", "Line1", "group name");
  s.add_int("InspectionCount", 1, "inspection count");
  s.add_string("Classification", "Normal", "classification");
  s.add_double("Confidence", 0.98, "confidence of the classification");
  s.add_double("QualityScore", 0.97, "quality score (0..1)");
  s.add_double("NormalConfidence", 0.98, "confidence that the product is normal");
  s.add_string("Status", "Pass", "Pass or Fail");
  s.add_int("count", 1, "results with a generated image when no file is named");
  s.add_int("width", 64, "width of a generated image");
  s.add_int("height", 48, "height of a generated image");
  s.add_int("interval_ms", 0, "pause between results");
  s.add_int("wait_subscribers", 0, "seconds to wait for a subscriber before the first result");
  s.add_string("wait_also", "", "a plain channel that must have a subscriber too before the first result");
  // It runs beside the output program's vision road, so by default it takes
  // that road's device id (ending in "_CV") and with it that road's bus key.
  (void)s.set(SafeRedis::kSwitchCv, "true");
  s.parse_or_exit(argc, argv);
  // The bus key as every program derives it; the agent root's configuration
  // is read only when no API key is passed, so the stand-in runs anywhere.
  const std::string passed = s.get_string(SafeRedis::kSwitchApiKey);
  SafeRedis::set_process_values(s.get_string(SafeRedis::kSwitchCrypto), SafeRedis::deviceMAC(),
                                passed.empty() ? SafeRedis::get_api_key() : passed);

  const std::vector<std::string> files = s.remaining();
  const std::int64_t w = s.get_int("width"), h = s.get_int("height"), count = s.get_int("count");
  if (files.empty() && (w < 1 || h < 1 || w > kMaxGeneratedSide || h > kMaxGeneratedSide || count < 1 ||
                        count > kMaxCount)) {
    std::cerr << "VisionEngine: -width and -height must be 1.." << kMaxGeneratedSide << ", -count 1.."
              << kMaxCount << std::endl;
    return 2;
  }
  const std::int64_t results = files.empty() ? count : static_cast<std::int64_t>(files.size());
  const std::string given_id = s.get_string("ImageID");
  const auto pause = std::chrono::milliseconds(std::max<std::int64_t>(0, s.get_int("interval_ms")));

  SafeRedis::RedisClient client(s.get_string("redis"));
  // The channel name as the wrapper puts it on the server.
  const std::string channel =
      SafeRedis::pass_through() ? std::string("ComputerVisionOutput")
                                : SafeRedis::Custom_encrypt(SafeRedis::bus_key(), "ComputerVisionOutput");
  const auto wait_until = std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::clamp<std::int64_t>(s.get_int("wait_subscribers"), 0, 3600));
  std::vector<std::string> awaited{channel};
  if (!s.get_string("wait_also").empty()) awaited.push_back(s.get_string("wait_also"));
  for (const auto& c : awaited) {
    for (;;) {
      auto n = client.command({"PUBSUB", "NUMSUB", c});
      if (n && n.value().elements.size() == 2 && n.value().elements[1].integer > 0) break;
      if (std::chrono::steady_clock::now() >= wait_until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  int status = 0;
  for (std::int64_t i = 0; i < results; ++i) {
    const int n = static_cast<int>(i + 1);
    std::optional<std::string> jpeg;
    std::string id;
    if (files.empty()) {
      jpeg = generated_jpeg(static_cast<int>(w), static_cast<int>(h), n);
      id = "image-" + std::to_string(n);
    } else {
      jpeg = read_file(files[std::size_t(i)]);
      // "<id>_<Class>.jpg" is image <id>, as the engine's stand-in names it.
      const std::string stem = fs::path(files[std::size_t(i)]).stem().string();
      id = stem.substr(0, stem.find('_'));
    }
    if (!given_id.empty()) id = results == 1 ? given_id : given_id + "-" + std::to_string(n);
    std::optional<std::string> json = jpeg ? result_json(id, *jpeg) : std::nullopt;
    if (!json) {
      status = 1;
      continue;
    }
    SafeRedis::Publish(client, "ComputerVisionOutput", *json, SafeRedis::Custom_encrypt);
    std::cout << "Published " << id << std::endl;
    if (i + 1 < results && pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return status;
}
