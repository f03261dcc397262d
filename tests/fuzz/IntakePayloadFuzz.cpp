// The intake's payload road on any bytes (what arrives over MQTT, Redis or a
// serial line): parse once, pick the formatter, format, keep the whitelisted
// keys. A table the road accepts is written as the Raw_Output text; that
// text must read again as plain records giving the same table, through the
// default formatter, and keep every key the whitelist let through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "PayloadFormatter.h"
#include "PayloadRoad.h"
#include "Records.h"

namespace {

const Intakor::ChannelIndex& channels() {
  static const Intakor::ChannelIndex index({{12, "temp"}, {13, "temp"}, {14, "press"}});
  return index;
}
const Intakor::Whitelist& whitelist() {
  static const Intakor::Whitelist keys{"12", "13", "14", "cyc"};
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Intakor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Payload payload = Payload::parse(bytes);
  QVX_FUZZ_CHECK(!payload.is_alt_records_list() || payload.is_records_list(),
                 "a payload of named records is also one of plain records");
  QVX_FUZZ_CHECK(payload.is_records_list() == payload.error().empty(),
                 "an error is given exactly when the plain reading fails");

  FilterOutcome outcome = format_and_filter(payload, channels(), whitelist());
  QVX_FUZZ_CHECK(outcome.formatter != nullptr, "every payload gets a formatter");
  if (!payload.is_records_list()) {
    QVX_FUZZ_CHECK(!outcome.table.ok(), "a payload that does not read is refused");
    return 0;
  }
  if (!outcome.table.ok()) return 0;
  const SensorTable& table = outcome.table.value();
  for (const auto& entry : table) {
    QVX_FUZZ_CHECK(whitelist().count(entry.first) == 1, "only whitelisted keys pass");
  }

  auto text = lowerCaseStruct(table);
  QVX_FUZZ_CHECK(text.ok(), "an accepted table can be written");
  const Payload again = Payload::parse(text.value());
  QVX_FUZZ_CHECK(again.is_records_list(), "the written table reads again");
  auto reformatted = format_and_filter(again, channels(), whitelist());
  QVX_FUZZ_CHECK(reformatted.formatter->label().rfind("[Default", 0) == 0,
                 "a table keyed by ids goes through the default formatter");
  QVX_FUZZ_CHECK(reformatted.table.ok(), "the written table is accepted again");
  QVX_FUZZ_CHECK(reformatted.table.value() == table, "the written table reads as the same records");
  return 0;
}
