// The feature feed of the learning engine (featrix_data_feed) on any bytes.
// A payload the intake stores leaves every member's value under its name;
// the stored values written back by the shared writer store again as the
// same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "Intake.h"
#include "Support_Core/JsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Cognira;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  LatestValues values;
  const bool stored = values.store_object(payload, "_raw");
  const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  QVX_FUZZ_CHECK(stored == (!doc.is_discarded() && doc.is_object()),
                 "exactly the objects are stored");
  if (!stored) {
    QVX_FUZZ_CHECK(values.size() == 0, "a refused payload stores nothing");
    return 0;
  }
  if (doc.size() > kMaxFeedKeys) return 0;  // the names past the bound are skipped
  QVX_FUZZ_CHECK(values.size() == doc.size(), "one value per member name");
  nlohmann::json back = nlohmann::json::object();
  for (const auto& [name, value] : doc.items()) {
    auto loaded = values.load(name + "_raw");
    QVX_FUZZ_CHECK(loaded.has_value() && *loaded == value, "a member is stored under its name");
    back[name] = *loaded;
  }

  auto text = Support::write_json(back);
  QVX_FUZZ_CHECK(text.ok(), "stored values can be written");
  LatestValues again;
  QVX_FUZZ_CHECK(again.store_object(text.value()), "the written values store again");
  for (const auto& [name, value] : doc.items()) {
    QVX_FUZZ_CHECK(again.load(name) == value, "the written values are the same values");
  }
  return 0;
}
