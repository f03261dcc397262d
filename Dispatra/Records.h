#pragma once
// The messages the output program hands to the exporter: the envelope
// MQTTMsg with its list of records, the two record types asyncMsg (alerts
// and single per-group values) and quorVexMsg (band and metric values), the
// channel-definition ids, the two time texts and the severity ranks.
//
// Every record is written through the shared JSON writer: keys in the order
// below, every key always present, numbers in their shortest round-trip form.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/JsonWriter.h"
#include "Support_Core/Result.h"

namespace Dispatra {

// Kinds of feed, as the exporter tells them apart.
inline constexpr const char* SYNC_CHANNEL_DEFINITION_ID = "Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=";
inline constexpr const char* ASYNC_CHANNEL_DEFINITION_ID = "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=";
inline constexpr const char* CV_SYNC_CHANNEL_DEFINITION_ID = "Fq6Hy1Ns+Bv8Kt3Wx0Cm5Lr+Gd2Pj9Sz4Ea7Uo1Ti6Y=";
inline constexpr const char* CV_ASYNC_CHANNEL_DEFINITION_ID = "Gm2Wr7Kd/Xs9Tp4Bn6Vc1Lh8Qz3Jf5Ya0Me/Ru7Di4I=";

inline constexpr const char* kSyncChannel = "APM_SYNC_JSON";
inline constexpr const char* kAsyncChannel = "APM_ASYNC_JSON";
inline constexpr const char* kUseCaseApm = "apm";

// An alert or a single per-group value. `group_id` and `rank` are written as
// integers (the only form the APM road gives them).
struct asyncMsg {
  std::string device_id;
  std::string edge_datetime;
  std::string use_case_id;
  std::string sensor_id;
  std::string sensor_name;
  double current_value = 0;
  double upper_value = 0;
  double lower_value = 0;
  std::string message_type;
  double number_value = 0;
  std::string text_value;
  std::int64_t group_id = 0;
  std::string group_name;
  std::int64_t rank = 0;
  std::string type;
  std::string severity;
  std::string text_json;
};

// A band or metric value. `unix_time`, `time_span`, `machine_usage_time` and
// `temp_4` are written as integers.
struct quorVexMsg {
  std::string device_id;
  std::string edge_datetime;
  std::string host_device_id;
  std::string gateway_id;
  std::string use_case_id;
  std::string sensor_id;
  std::string sensor_name;
  double latitude = 0;
  double longitude = 0;
  std::int64_t unix_time = 0;
  std::int64_t time_span = 0;
  double upper_bound = 0;
  double normalized_value = 0;
  double lower_bound = 0;
  std::int64_t machine_usage_time = 0;
  double temp_1 = 0;
  double temp_2 = 0;
  std::string temp_3;
  std::int64_t temp_4 = 0;
  std::string location_name;
  std::string device_os;
  std::int64_t group_id = 0;
  std::string group_name;
  std::int64_t rank = 0;
};

// The vision sync record of one inspection result.
struct cvSync {
  std::string usecase_id = "CV";
  std::string device_id;
  std::string host_device_id;
  std::string group_name;
  std::int64_t group_id = 0;
  std::int64_t rank = 0;
  double latitude = 0;
  double longitude = 0;
  std::string location_name;
  std::string edge_datetime;
  std::string image_id;
  std::string image_name;
  std::string image_path;
  std::int64_t inspection_count = 0;
  double quality_score = 0;
  std::string shift_id;
  std::string classification;
  double confidence = 0;
  std::string status;
};

// The vision alert record of one failed inspection.
struct cvAsync {
  std::string usecase_id = "CV";
  std::string device_id;
  std::string host_device_id;
  std::string group_name;
  std::int64_t group_id = 0;
  std::int64_t rank = 0;
  double latitude = 0;
  double longitude = 0;
  std::string location_name;
  std::string edge_datetime;
  std::string shift_id;
  std::string message_type = "QVXAlert";
  double num_value = 0;
  std::string text_value;
  std::string text_json;
  double current_value = 0;
  std::string type;
  std::string severity;
};

// The envelope of one message. `apikey` and `feedid` are null on the APM
// road; `feed` is null when `records` is empty.
template <class Record>
struct MQTTMsg {
  std::string device_id;  // identifier.device_id
  std::string channel_definition_id;
  std::vector<Record> records;
};

void write_record(Support::JsonWriter& w, const asyncMsg& r);
// How a record's `unix_time` and `time_span` are written: as the numbers
// they hold, or as null (the security use case's metric records).
enum class TimeFields { Whole, Null };
void write_record(Support::JsonWriter& w, const quorVexMsg& r, TimeFields times = TimeFields::Whole);
void write_record(Support::JsonWriter& w, const cvSync& r);
void write_record(Support::JsonWriter& w, const cvAsync& r);

// The encoded output of one message never exceeds this. Redis holds what a
// subscriber has not read yet in a buffer of its own and drops the
// subscriber when it passes 32 MB, or 8 MB for a minute; a message well
// under that leaves the exporter room to fall behind a little. A band
// message of every channel of a large machine, or a results message of
// every group, stays far below it.
inline constexpr std::size_t kMaxPublishedBytes = 1024u * 1024u;

// The envelope as compact JSON; an error when a number has no JSON form.
Support::Result<std::string> encode(const MQTTMsg<asyncMsg>& msg);
Support::Result<std::string> encode(const MQTTMsg<quorVexMsg>& msg);
Support::Result<std::string> encode(const MQTTMsg<cvSync>& msg);
Support::Result<std::string> encode(const MQTTMsg<cvAsync>& msg);

// An envelope encoded within a byte limit: the records in order, up to the
// first that would take the text beyond the limit; that one and all after
// it are left out. `kept` < `total` means the message was cut; `kept` 0 of
// a `total` above 0 means it was refused (then `text` is empty: an envelope
// without its records would tell the exporter nothing true).
struct Encoded {
  std::string text;
  std::size_t kept = 0;
  std::size_t total = 0;
};
Support::Result<Encoded> encode_within(const MQTTMsg<asyncMsg>& msg, std::size_t max_bytes);
Support::Result<Encoded> encode_within(const MQTTMsg<quorVexMsg>& msg, std::size_t max_bytes);
Support::Result<Encoded> encode_within(const MQTTMsg<cvSync>& msg, std::size_t max_bytes);
Support::Result<Encoded> encode_within(const MQTTMsg<cvAsync>& msg, std::size_t max_bytes);

// The bytes a record takes in an envelope's list (a separating comma
// aside); an error when a number has no JSON form.
Support::Result<std::size_t> encoded_size(const asyncMsg& r);
Support::Result<std::size_t> encoded_size(const quorVexMsg& r);
Support::Result<std::size_t> encoded_size(const cvSync& r);
Support::Result<std::size_t> encoded_size(const cvAsync& r);
// Appends the text a record takes in an envelope's list to `out`; an error
// when a number has no JSON form (`out` then holds a part of the record).
Support::Status append_encoded(std::string& out, const quorVexMsg& r);
Support::Status append_encoded(std::string& out, const asyncMsg& r);
// Appends the envelope's text up to its list (the list and "}" follow).
void append_envelope_head(std::string& out, const std::string& device_id, const std::string& definition);
// The bytes of an envelope with an empty list (and its brackets).
std::size_t envelope_bytes(const std::string& device_id, const std::string& channel_definition_id);

// "2026-12-14T09:05:07.042Z": UTC, milliseconds truncated.
std::string getEdgeDateTime(std::chrono::system_clock::time_point t);
// "2026-12-14 09:05:07.0": UTC, tenths of a second truncated.
std::string formatTimeToUTC(std::chrono::system_clock::time_point t);

// Severity words and their ranks: "" -1, "info" 0, "low" 1, "medium" 2,
// "high" 3, "critical" 4.
extern const std::map<std::string, int, std::less<>> SeverityReferenceMap;
// The rank of `word`; a word outside the table ranks as "info" (0).
int severity_rank(std::string_view word);

}  // namespace Dispatra
