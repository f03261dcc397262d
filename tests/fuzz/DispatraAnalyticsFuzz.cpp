// The health results (Analytics) as the output program reads them, on any
// bytes. The records of a message it accepts, written back by the shared
// writer, decode again to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "Readers.h"
#include "Support_Core/JsonWriter.h"

namespace {

// Numbers are compared with == and no tolerance, so the shared writer has to print enough digits
// for each to read back exactly. A NaN in a floating-point field would fail here, since it never
// equals itself.
bool same(const Dispatra::GroupData& a, const Dispatra::GroupData& b) {
  const auto& ra = a.RootCause;
  const auto& rb = b.RootCause;
  return a.GroupId == b.GroupId && a.HealthScore == b.HealthScore && a.DTM == b.DTM &&
         a.RL == b.RL && a.DutyRate == b.DutyRate && a.AbnormalChannels == b.AbnormalChannels &&
         ra.Classification == rb.Classification && ra.Confidence == rb.Confidence &&
         ra.TroubleshootingSteps == rb.TroubleshootingSteps && ra.JsonText == rb.JsonText &&
         ra.IsIgnored == rb.IsIgnored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Dispatra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_analyra(text);
  // Refused bytes end the run without a failure; the round trip is asked only of accepted
  // messages.
  if (!decoded.ok()) return 0;
  const Dispatra::Analyra& groups = decoded.value();

  // The keys written here have to be the ones decode_analyra reads. A field added to the records
  // needs a line both here and in same(), or its loss would go unnoticed.
  Support::JsonWriter w;
  w.begin_array();
  for (const GroupData& g : groups) {
    w.begin_object();
    w.key("GroupId").integer(g.GroupId).key("HealthScore").number(g.HealthScore);
    w.key("DTM").number(g.DTM).key("RL").number(g.RL).key("DutyRate").number(g.DutyRate);
    // A record without abnormal channels still writes the key, with an empty array.
    w.key("AbnormalChannels").begin_array();
    for (const auto& name : g.AbnormalChannels) w.string(name);
    w.end_array();
    const RootCause& rc = g.RootCause;
    w.key("RootCause").begin_object();
    w.key("Classification").string(rc.Classification).key("Confidence").number(rc.Confidence);
    w.key("TroubleshootingSteps").string(rc.TroubleshootingSteps);
    w.key("JsonText").string(rc.JsonText).key("IsIgnored").integer(rc.IsIgnored);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  auto written = w.finish();
  QVX_FUZZ_CHECK(written.ok(), "accepted records can be written");
  auto again = decode_analyra(written.value());
  QVX_FUZZ_CHECK(again.ok(), "the written records decode again");
  // Equal sizes are established first because the loop indexes both lists with the same i; records
  // are matched by position, so a changed order fails too.
  QVX_FUZZ_CHECK(again.value().size() == groups.size(), "the same number of records");
  for (std::size_t i = 0; i < groups.size(); ++i) {
    QVX_FUZZ_CHECK(same(again.value()[i], groups[i]), "the same records");
  }
  return 0;
}
