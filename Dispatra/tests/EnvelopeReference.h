#pragma once
// The envelope encoding as it was first written, kept as the reference that
// the encoder must match byte for byte (the tests) and must beat (the
// benchmark): each record encoded through its own JsonWriter into a string
// of its own, appended to a list text, the list appended to the envelope.

#include <cstddef>
#include <string>

#include "Records.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/Result.h"

namespace Dispatra::reference {

template <class Record>
Support::Result<std::string> encode_record(const Record& r) {
  Support::JsonWriter w;
  write_record(w, r);
  return w.finish();
}

inline std::string envelope_head(const std::string& device_id, const std::string& definition) {
  std::string out = R"({"apikey":null,"feedid":null,"identifier":{"device_id":)";
  Support::append_json_string(out, device_id);
  out += R"(},"channel_definition_id":)";
  Support::append_json_string(out, definition);
  out += R"(,"feed":)";
  return out;
}

template <class Record>
Support::Result<Encoded> encode_within(const MQTTMsg<Record>& msg, std::size_t max_bytes) {
  Encoded out;
  out.total = msg.records.size();
  out.text = envelope_head(msg.device_id, msg.channel_definition_id);
  if (msg.records.empty()) {
    out.text += "null}";
    return out;
  }
  const std::size_t closing = 2;  // "]}"
  std::string list = "[";
  for (const Record& r : msg.records) {
    auto one = encode_record(r);
    if (!one) return one.error();
    const std::size_t comma = out.kept > 0 ? 1 : 0;
    if (out.text.size() + list.size() + comma + one.value().size() + closing > max_bytes) break;
    if (comma) list += ',';
    list += one.value();
    ++out.kept;
  }
  if (out.kept == 0) {
    out.text.clear();
    return out;
  }
  out.text += list;
  out.text += "]}";
  return out;
}

template <class Record>
Support::Result<std::size_t> encoded_size(const Record& r) {
  auto one = encode_record(r);
  if (!one) return one.error();
  return one.value().size();
}

}  // namespace Dispatra::reference
