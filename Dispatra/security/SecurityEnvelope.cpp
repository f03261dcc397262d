/*
 * Writes both envelope forms through one template, shared by the two encode_envelope overloads so
 * that alert and metric messages cannot drift apart in layout. The output is streamed in member
 * order, so the order of the calls is the order in the text.
 */
#include "SecurityEnvelope.h"

#include <type_traits>

namespace Dispatra {

namespace security_envelope {
namespace {

template <class Record>
Support::Result<std::string> encode_any(const SecurityEnvelope& e, const std::vector<Record>& records,
                                        int indent) {
  Support::JsonWriter w(Support::WriteOptions{.indent = indent});
  w.begin_object();
  // The network form opens one extra object here, which the matching test near the end must close;
  // both depend on deviceId alone.
  if (e.deviceId) w.key("deviceId").string(*e.deviceId).key("data").begin_object();
  if (e.empty_texts) {
    w.key("apikey").string("").key("feedid").string("");
  } else {
    w.key("apikey").null().key("feedid").null();
  }
  w.key("identifier").begin_object().key("device_id").string(e.device_id).end_object();
  w.key("channel_definition_id").string(e.channel_definition_id);
  w.key("feed");
  // An empty vector gives "feed":null, not "feed":[].
  if (records.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const Record& r : records) {
      // The metric records of this use case have no time of their own:
      // their unix_time and time_span are null.
      if constexpr (std::is_same_v<Record, quorVexMsg>) {
        write_record(w, r, TimeFields::Null);
      } else {
        write_record(w, r);
      }
    }
    w.end_array();
  }
  if (e.deviceId) w.end_object();
  w.end_object();
  // Results of the single writes are not looked at; a number without a JSON form surfaces here, as
  // an error in place of the text.
  return w.finish();
}

}  // namespace
}  // namespace security_envelope

Support::Result<std::string> encode_envelope(const SecurityEnvelope& envelope,
                                             const std::vector<asyncMsg>& records, int indent) {
  return security_envelope::encode_any(envelope, records, indent);
}

Support::Result<std::string> encode_envelope(const SecurityEnvelope& envelope,
                                             const std::vector<quorVexMsg>& records, int indent) {
  return security_envelope::encode_any(envelope, records, indent);
}

}  // namespace Dispatra
