// The feature feed of the learning engine (featrix_data_feed) on any bytes.
// A payload is stored exactly when the shared bounded reader takes it as an
// object; then each configured name holds the number of its last member (a
// reading within the bound), keeps its earlier reading with the refused
// mark (a number beyond it), or carries the not-a-number mark (any other
// value), and names that are not configured are not kept. A refused
// payload changes nothing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzCheck.h"
#include "Intake.h"
#include "Support_Core/JsonRead.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Cognira;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> names{"a", "b", "flow", "1"};
  LatestValues values(names, "featrix_data_feed");
  // An earlier reading of every name, so that what a payload changes shows.
  QVX_FUZZ_CHECK(values.store_object(R"({"a":1,"b":1,"flow":1,"1":1})").ok(), "the first message is stored");
  const bool stored = values.store_object(payload).ok();
  const auto doc = Support::read_json(payload);
  QVX_FUZZ_CHECK(stored == (doc.ok() && doc.value().is_object() && payload.size() <= kMaxFeedPayloadBytes),
                 "exactly the objects the bounded reader takes are stored");
  for (const std::string& name : names) {
    const auto r = values.load(name);
    QVX_FUZZ_CHECK(r.has_value(), "a name once given keeps a value");
    if (!stored || !doc.value().contains(name)) {
      QVX_FUZZ_CHECK(r->number && !r->refused && r->value == 1 && r->renewals == 1,
                     "a refused or absent member changes nothing");
      continue;
    }
    const nlohmann::json& member = doc.value()[name];  // the later member of a name, as in the engine
    if (!member.is_number()) {
      QVX_FUZZ_CHECK(!r->number && r->value == 1 && r->renewals == 1, "a value that is no number sets the mark");
    } else if (std::fabs(member.get<double>()) <= kMaxReading) {
      QVX_FUZZ_CHECK(r->number && !r->refused && r->value == member.get<double>() && r->renewals == 2,
                     "a reading is stored");
    } else {
      QVX_FUZZ_CHECK(r->number && r->refused && r->value == 1 && r->renewals == 1,
                     "a reading beyond the bound is refused and marked");
    }
  }
  QVX_FUZZ_CHECK(!values.load("c").has_value(), "a name that is not configured is not kept");
  return 0;
}
