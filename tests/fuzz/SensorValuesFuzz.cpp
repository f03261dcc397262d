// The sensor-values message of the feature program on any bytes. A decoded
// message written back by the shared writer (an object of number lists)
// must decode to the same message, and the completeness test must agree
// with the keys the message holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "SensorMessage.h"
#include "Support_Core/JsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Featrix;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const SensorMessage message = get_json_map_slice(bytes);

  Support::JsonWriter w;
  w.begin_object();
  std::set<std::string> keys;
  for (const auto& [key, values] : message) {
    keys.insert(key);
    w.key(key).begin_array();
    for (double v : values) w.number(v);
    w.end_array();
  }
  w.end_object();
  auto text = w.finish();
  QVX_FUZZ_CHECK(text.ok(), "a decoded message can be written");
  QVX_FUZZ_CHECK(get_json_map_slice(text.value()) == message,
                 "the written message decodes to the same values");

  QVX_FUZZ_CHECK(is_complete(message, keys), "a message holds every key it holds");
  keys.insert(std::string("\x01missing"));
  QVX_FUZZ_CHECK(message.count("\x01missing") == 1 || !is_complete(message, keys),
                 "a missing key makes the message incomplete");
  return 0;
}
