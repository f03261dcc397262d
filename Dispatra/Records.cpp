#include "Records.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "Support_Core/JsonNumber.h"

namespace Dispatra {

const std::map<std::string, int, std::less<>> SeverityReferenceMap = {
    {"", -1}, {"info", 0}, {"low", 1}, {"medium", 2}, {"high", 3}, {"critical", 4}};

int severity_rank(std::string_view word) {
  auto it = SeverityReferenceMap.find(word);
  return it == SeverityReferenceMap.end() ? 0 : it->second;
}

namespace records {
namespace {

// Writes one flat record in the compact layout straight onto the end of a
// text, byte for byte what JsonWriter writes for the same calls, without a
// buffer of its own: the envelope's records go into the message text where
// they stand, and a record's size is taken in a buffer kept by the thread.
// Only what the record writers below call is here; the first number without
// a JSON form is kept as the error, reported as the writer reports it.
class RecordAppender {
 public:
  // The longest member name of the records ("machine_usage_time" and the
  // like, with room to spare).
  static constexpr std::size_t kMaxKey = 32;

  explicit RecordAppender(std::string& out) : out_(out) {}

  RecordAppender& begin_object() {
    out_.push_back('{');
    first_ = true;
    return *this;
  }
  RecordAppender& end_object() {
    out_.push_back('}');
    return *this;
  }
  // The member names are this file's own, plain lower-case words: they
  // are copied as they stand (the tests hold them to the writer's text).
  RecordAppender& key(std::string_view name) {
    char text[kMaxKey + 4];  // ,"name":
    std::size_t n = 0;
    if (!first_) text[n++] = ',';
    first_ = false;
    text[n++] = '"';
    name = name.substr(0, kMaxKey);
    name.copy(text + n, name.size());
    n += name.size();
    text[n++] = '"';
    text[n++] = ':';
    out_.append(text, n);
    return *this;
  }
  RecordAppender& string(std::string_view text) {
    Support::append_json_string(out_, text);
    return *this;
  }
  RecordAppender& number(double value) {
    if (error_) return *this;
    auto text = Support::format_double(value);
    if (!text) {
      error_ = Support::Error::failure("JSON writer: " + text.error().text);
    } else {
      out_.append(text.value());
    }
    return *this;
  }
  RecordAppender& integer(std::int64_t value) {
    out_.append(Support::format_int64(value));
    return *this;
  }
  RecordAppender& null() {
    out_.append("null");
    return *this;
  }

  const std::optional<Support::Error>& error() const { return error_; }

 private:
  std::string& out_;
  bool first_ = true;
  std::optional<Support::Error> error_;
};

template <class Writer>
void write_fields(Writer& w, const asyncMsg& r) {
  w.begin_object()
      .key("device_id").string(r.device_id)
      .key("edge_datetime").string(r.edge_datetime)
      .key("use_case_id").string(r.use_case_id)
      .key("sensor_id").string(r.sensor_id)
      .key("sensor_name").string(r.sensor_name)
      .key("current_value").number(r.current_value)
      .key("upper_value").number(r.upper_value)
      .key("lower_value").number(r.lower_value)
      .key("message_type").string(r.message_type)
      .key("number_value").number(r.number_value)
      .key("text_value").string(r.text_value)
      .key("group_id").integer(r.group_id)
      .key("group_name").string(r.group_name)
      .key("rank").integer(r.rank)
      .key("type").string(r.type)
      .key("severity").string(r.severity)
      .key("text_json").string(r.text_json)
      .end_object();
}

template <class Writer>
void write_fields(Writer& w, const quorVexMsg& r, TimeFields times = TimeFields::Whole) {
  w.begin_object()
      .key("device_id").string(r.device_id)
      .key("edge_datetime").string(r.edge_datetime)
      .key("host_device_id").string(r.host_device_id)
      .key("gateway_id").string(r.gateway_id)
      .key("use_case_id").string(r.use_case_id)
      .key("sensor_id").string(r.sensor_id)
      .key("sensor_name").string(r.sensor_name)
      .key("latitude").number(r.latitude)
      .key("longitude").number(r.longitude)
      .key("unix_time");
  if (times == TimeFields::Null) {
    w.null().key("time_span").null();
  } else {
    w.integer(r.unix_time).key("time_span").integer(r.time_span);
  }
  w.key("upper_bound").number(r.upper_bound)
      .key("normalized_value").number(r.normalized_value)
      .key("lower_bound").number(r.lower_bound)
      .key("machine_usage_time").integer(r.machine_usage_time)
      .key("temp_1").number(r.temp_1)
      .key("temp_2").number(r.temp_2)
      .key("temp_3").string(r.temp_3)
      .key("temp_4").integer(r.temp_4)
      .key("location_name").string(r.location_name)
      .key("device_os").string(r.device_os)
      .key("group_id").integer(r.group_id)
      .key("group_name").string(r.group_name)
      .key("rank").integer(r.rank)
      .end_object();
}

template <class Writer>
void write_fields(Writer& w, const cvSync& r) {
  w.begin_object()
      .key("usecase_id").string(r.usecase_id)
      .key("device_id").string(r.device_id)
      .key("host_device_id").string(r.host_device_id)
      .key("group_name").string(r.group_name)
      .key("group_id").integer(r.group_id)
      .key("rank").integer(r.rank)
      .key("latitude").number(r.latitude)
      .key("longitude").number(r.longitude)
      .key("location_name").string(r.location_name)
      .key("edge_datetime").string(r.edge_datetime)
      .key("image_id").string(r.image_id)
      .key("image_name").string(r.image_name)
      .key("image_path").string(r.image_path)
      .key("inspection_count").integer(r.inspection_count)
      .key("quality_score").number(r.quality_score)
      .key("shift_id").string(r.shift_id)
      .key("classification").string(r.classification)
      .key("confidence").number(r.confidence)
      .key("status").string(r.status)
      .end_object();
}

template <class Writer>
void write_fields(Writer& w, const cvAsync& r) {
  w.begin_object()
      .key("usecase_id").string(r.usecase_id)
      .key("device_id").string(r.device_id)
      .key("host_device_id").string(r.host_device_id)
      .key("group_name").string(r.group_name)
      .key("group_id").integer(r.group_id)
      .key("rank").integer(r.rank)
      .key("latitude").number(r.latitude)
      .key("longitude").number(r.longitude)
      .key("location_name").string(r.location_name)
      .key("edge_datetime").string(r.edge_datetime)
      .key("shift_id").string(r.shift_id)
      .key("message_type").string(r.message_type)
      .key("num_value").number(r.num_value)
      .key("text_value").string(r.text_value)
      .key("text_json").string(r.text_json)
      .key("current_value").number(r.current_value)
      .key("type").string(r.type)
      .key("severity").string(r.severity)
      .end_object();
}

}  // namespace
}  // namespace records

void write_record(Support::JsonWriter& w, const asyncMsg& r) { records::write_fields(w, r); }
void write_record(Support::JsonWriter& w, const quorVexMsg& r, TimeFields times) {
  records::write_fields(w, r, times);
}
void write_record(Support::JsonWriter& w, const cvSync& r) { records::write_fields(w, r); }
void write_record(Support::JsonWriter& w, const cvAsync& r) { records::write_fields(w, r); }

namespace records {
namespace {

// Writes one record onto the end of `out`; an error when a number has no
// JSON form (`out` then holds a part of the record).
template <class Record>
Support::Status append_record(std::string& out, const Record& r) {
  RecordAppender w(out);
  write_fields(w, r);
  if (w.error()) return *w.error();
  return {};
}


// Every record is written straight into the message text, so that nothing
// is copied twice; one that takes the text beyond the limit is taken back
// out, and encoding stops there. Once the first record is written, the
// text's room is set for all of them at that record's size (within the
// limit), so that a large message grows once rather than doubling its way
// up.
template <class Record>
Support::Result<Encoded> encode_envelope(const MQTTMsg<Record>& msg, std::size_t max_bytes) {
  Encoded out;
  out.total = msg.records.size();
  std::string& text = out.text;
  append_envelope_head(text, msg.device_id, msg.channel_definition_id);
  if (msg.records.empty()) {
    text += "null}";
    return out;
  }
  const std::size_t closing = 2;  // "]}"
  text += '[';
  for (const Record& r : msg.records) {
    const std::size_t before = text.size();
    if (out.kept > 0) text += ',';
    if (auto written = append_record(text, r); !written) return written.error();
    if (text.size() + closing > max_bytes) {
      text.resize(before);
      break;
    }
    if (++out.kept == 1 && msg.records.size() > 1) {
      const std::size_t per_record = text.size() - before + 1;
      const std::size_t rest = msg.records.size() - 1;
      const std::size_t room = max_bytes - text.size();
      // An eighth more than the first record's size for each: channel and
      // group names differ in length.
      const std::size_t wanted = rest <= room / per_record ? rest * per_record + rest * per_record / 8 : room;
      text.reserve(text.size() + std::min(wanted, room));
    }
  }
  if (out.kept == 0) {
    text.clear();
    return out;
  }
  text += "]}";
  return out;
}

template <class Record>
Support::Result<std::string> encode_whole(const MQTTMsg<Record>& msg) {
  auto e = encode_envelope(msg, std::numeric_limits<std::size_t>::max());
  if (!e) return e.error();
  return std::move(e.value().text);
}

// Sizes are taken for every record a message builder weighs: in a buffer
// that each thread keeps, so that weighing allocates nothing once it has
// seen a record of that size.
template <class Record>
Support::Result<std::size_t> size_of(const Record& r) {
  thread_local std::string scratch;
  scratch.clear();
  if (auto written = append_record(scratch, r); !written) return written.error();
  return scratch.size();
}

struct UtcParts {
  int year;
  unsigned month, day, hour, minute, second;
  long long subsecond_ns;
};

UtcParts utc_parts(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation toward zero, so times before 1970 stay right too.
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const auto in_day = ns - day;
  const auto secs = floor<seconds>(in_day);
  const hh_mm_ss<seconds> hms{secs};
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
          unsigned(hms.hours().count()), unsigned(hms.minutes().count()),
          unsigned(hms.seconds().count()), (in_day - secs).count()};
}

// Two digits of `v` (below 100) at `out`.
char* put2(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
  return out + 2;
}

}  // namespace
}  // namespace records

Support::Result<std::string> encode(const MQTTMsg<asyncMsg>& msg) { return records::encode_whole(msg); }
Support::Result<std::string> encode(const MQTTMsg<quorVexMsg>& msg) { return records::encode_whole(msg); }
Support::Result<std::string> encode(const MQTTMsg<cvSync>& msg) { return records::encode_whole(msg); }
Support::Result<std::string> encode(const MQTTMsg<cvAsync>& msg) { return records::encode_whole(msg); }

Support::Result<Encoded> encode_within(const MQTTMsg<asyncMsg>& msg, std::size_t max_bytes) {
  return records::encode_envelope(msg, max_bytes);
}
Support::Result<Encoded> encode_within(const MQTTMsg<quorVexMsg>& msg, std::size_t max_bytes) {
  return records::encode_envelope(msg, max_bytes);
}
Support::Result<Encoded> encode_within(const MQTTMsg<cvSync>& msg, std::size_t max_bytes) {
  return records::encode_envelope(msg, max_bytes);
}
Support::Result<Encoded> encode_within(const MQTTMsg<cvAsync>& msg, std::size_t max_bytes) {
  return records::encode_envelope(msg, max_bytes);
}

// The envelope up to its list, as the writer writes it (compact, members
// in this order).
void append_envelope_head(std::string& out, const std::string& device_id, const std::string& definition) {
  out += R"({"apikey":null,"feedid":null,"identifier":{"device_id":)";
  Support::append_json_string(out, device_id);
  out += R"(},"channel_definition_id":)";
  Support::append_json_string(out, definition);
  out += R"(,"feed":)";
}

Support::Status append_encoded(std::string& out, const quorVexMsg& r) { return records::append_record(out, r); }
Support::Status append_encoded(std::string& out, const asyncMsg& r) { return records::append_record(out, r); }

Support::Result<std::size_t> encoded_size(const asyncMsg& r) { return records::size_of(r); }
Support::Result<std::size_t> encoded_size(const quorVexMsg& r) { return records::size_of(r); }
Support::Result<std::size_t> encoded_size(const cvSync& r) { return records::size_of(r); }
Support::Result<std::size_t> encoded_size(const cvAsync& r) { return records::size_of(r); }

std::size_t envelope_bytes(const std::string& device_id, const std::string& channel_definition_id) {
  std::string head;
  append_envelope_head(head, device_id, channel_definition_id);
  return head.size() + 3;  // "[" ... "]}"
}

// Every record of a pass takes this text: the years a clock gives are
// written digit by digit, the same text as the general form below, which
// takes the rest (years before 0 or after 9999).
std::string getEdgeDateTime(std::chrono::system_clock::time_point t) {
  const records::UtcParts p = records::utc_parts(t);
  if (p.year >= 0 && p.year <= 9999) {
    std::string out(24, '\0');  // "2026-12-14T09:05:07.042Z"
    char* o = out.data();
    const unsigned year = static_cast<unsigned>(p.year);
    o = records::put2(o, year / 100);
    o = records::put2(o, year % 100);
    *o++ = '-';
    o = records::put2(o, p.month);
    *o++ = '-';
    o = records::put2(o, p.day);
    *o++ = 'T';
    o = records::put2(o, p.hour);
    *o++ = ':';
    o = records::put2(o, p.minute);
    *o++ = ':';
    o = records::put2(o, p.second);
    *o++ = '.';
    const unsigned ms = static_cast<unsigned>(p.subsecond_ns / 1'000'000);
    *o++ = static_cast<char>('0' + ms / 100);
    o = records::put2(o, ms % 100);
    *o = 'Z';
    return out;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", p.year, p.month, p.day,
                p.hour, p.minute, p.second, unsigned(p.subsecond_ns / 1'000'000));
  return buf;
}

std::string formatTimeToUTC(std::chrono::system_clock::time_point t) {
  const records::UtcParts p = records::utc_parts(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u.%u", p.year, p.month, p.day,
                p.hour, p.minute, p.second, unsigned(p.subsecond_ns / 100'000'000));
  return buf;
}

}  // namespace Dispatra
