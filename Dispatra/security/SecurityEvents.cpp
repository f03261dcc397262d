/*
 * Turns JSON texts from the bus into alert records and queues them for sending. Both record
 * builders parse through the same size-limited reader and give up at the first bad key, so a
 * record is returned complete or not at all. They share no state; EventBuffers holds the two
 * queues under one mutex, dropping from the front when full and draining from the front in
 * batches. Records should pass through a builder before they are appended, since drain relies on
 * their numbers being finite.
 */
#include "SecurityEvents.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SecurityAlerts.h"
#include "Support_Core/JsonRead.h"

namespace Dispatra {

namespace security_events {
namespace {

// Both views point at string literals, so they stay valid for the whole run.
struct TitleRule {
  std::string_view phrase;
  std::string_view title;
};

// In order: the task rules come before the user rules, whose phrases the
// task texts also hold.
constexpr std::array<TitleRule, 20> kTitleRules{{
    {"Abnormal destination", "Abnormal destination detected!"},
    {"A new connection", "A new connection has been established!"},
    {"Possible port scanning", "Possible port scanning!"},
    {"Abnormal port/protocol", "Abnormal port/protocol!"},
    {"has been enabled", "User has been enabled!"},
    {"has been disabled", "User has been disabled!"},
    {"A new listening port", "A new listening port has been detected!"},
    {"task has been removed", "Task has been removed!"},
    {"task has been created", "A new task has been created!"},
    {"process has been detected", "A new process has been detected!"},
    {"Suspicious command", "Suspicious command used!"},
    {"Suspicious process", "Suspicious parent process detected!"},
    {"Abnormal process", "Abnormal process detected!"},
    {"high randomness", "A file created with high randomness!"},
    {"Ransomware behaviour", "Ransomware behaviour detected!"},
    {"following share", "Abnormal user is accessing your share!"},
    {"user/Privileges", "Abnormal user/Privileges detected!"},
    {"has been created", "A new user has been created!"},
    {"has been removed", "A new user has been removed!"},
    {"Privileges changed", "Privileges changed for one of the users!"},
}};

// Plain comparisons accept a negative char and simply answer false, where std::isxdigit would need
// a cast to unsigned char first.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length is tested before parsing, so an oversized text costs no parse: 4096 bytes pass, 4097
// are refused. An array or a bare number is valid JSON but is refused too, as the callers look
// values up by key.
Support::Result<nlohmann::json> read_object(std::string_view text) {
  if (text.size() > kMaxEventBytes) {
    return Support::Error::failure("message of " + std::to_string(text.size()) + " bytes is longer than " +
                                   std::to_string(kMaxEventBytes));
  }
  auto doc = Support::read_json(text);
  if (!doc) return doc.error();
  if (!doc.value().is_object()) return Support::Error::failure("the message is not a JSON object");
  return doc;
}

// A key that is present but null is reported as "not a text", not as missing. An empty text is
// accepted.
Support::Result<std::string> text_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return Support::Error::failure(std::string("key ") + key + " is missing");
  if (!it->is_string()) return Support::Error::failure(std::string("key ") + key + " is not a text");
  return it->get<std::string>();
}

// Integers are accepted and become doubles, while a number in quotes is refused. The finite test
// matters later: one bad value would make the encoding of a whole message fail.
Support::Result<double> number_of(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return Support::Error::failure(std::string("key ") + key + " is missing");
  if (!it->is_number()) return Support::Error::failure(std::string("key ") + key + " is not a number");
  const double v = it->get<double>();
  if (!std::isfinite(v)) return Support::Error::failure(std::string("key ") + key + " is not finite");
  return v;
}

}  // namespace
}  // namespace security_events

// "The task has been created" meets "task has been created" before the broader "has been created",
// so it is titled as a task; "User bob has been created" falls through to the user rule.
std::string normara_title(std::string_view text) {
  for (const security_events::TitleRule& rule : security_events::kTitleRules) {
    if (text.find(rule.phrase) != std::string_view::npos) return std::string(rule.title);
  }
  return std::string(text);
}

bool is_hardware_address(std::string_view text) {
  // Six pairs and five separators make 17 characters; testing this first also makes text[2] a
  // valid index.
  if (text.size() != 17) return false;
  const char sep = text[2];
  if (sep != ':' && sep != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Separators stand at indexes 2, 5, 8, 11 and 14, those with remainder 2. As each must equal
    // the first, "aa:bb-cc:00:11:22" fails at index 5.
    if (i % 3 == 2) {
      if (text[i] != sep) return false;
    } else if (!security_events::is_hex(text[i])) {
      return false;
    }
  }
  return true;
}

// `warning` is written only when a device name is replaced and is not cleared otherwise, so pass
// in an empty string to tell the cases apart. With a null pointer the replacement still happens,
// silently.
Support::Result<asyncMsg> normara_record(std::string_view text, const EventSource& source,
                                         const std::string& edge_time, std::string* warning) {
  auto doc = security_events::read_object(text);
  if (!doc) return doc.error();
  const nlohmann::json& o = doc.value();
  auto text_value = security_events::text_of(o, "text_value");
  if (!text_value) return text_value.error();
  auto type = security_events::text_of(o, "type");
  if (!type) return type.error();
  auto severity = security_events::text_of(o, "severity");
  if (!severity) return severity.error();
  std::string device = source.device_id;
  // A missing device_mac means this device, but one that is present and not a text fails the whole
  // record. An accepted address keeps its own letter case and separator.
  if (o.contains("device_mac")) {
    auto mac = security_events::text_of(o, "device_mac");
    if (!mac) return mac.error();
    if (is_hardware_address(mac.value())) {
      device = mac.value();
    } else if (warning != nullptr) {
      // Anyone who can publish on the bus could otherwise raise alerts in
      // another device's name.
      *warning = "Security event names the device \"" + Logger::outside_text(mac.value()) +
                 "\", which is no hardware address: sent as this device's event";
    }
  }
  asyncMsg r;
  r.device_id = std::move(device);
  r.edge_datetime = edge_time;
  r.use_case_id = kUseCaseSecurity;
  // The title must be taken before text_value is moved into the record below; after the move it
  // would be searched in an emptied string. When no rule matches, the full text appears in both
  // fields.
  r.sensor_name = source.host_name + " (" + source.ip + ") " + normara_title(text_value.value());
  r.message_type = "QVXAlert";
  r.text_value = std::move(text_value.value());
  r.group_id = 1;
  r.group_name = "Security";
  r.rank = 1;
  r.type = std::move(type.value());
  r.severity = std::move(severity.value());
  return r;
}

// The device is this one in every case: a device_mac in the message is not consulted, and
// host_name and ip of the source are not used.
Support::Result<asyncMsg> sensors_record(std::string_view text, const EventSource& source,
                                         const std::string& edge_time) {
  auto doc = security_events::read_object(text);
  if (!doc) return doc.error();
  const nlohmann::json& o = doc.value();
  asyncMsg r;
  r.device_id = source.device_id;
  r.edge_datetime = edge_time;
  r.use_case_id = kUseCaseSecurity;
  r.message_type = "QVXAlert";
  r.group_id = 2;
  r.group_name = "Monitoring";
  r.rank = 1;
  // Each pair holds a pointer into r, so copying the pair in the loop still fills the record
  // itself. On an error the half-filled record is discarded.
  for (auto [key, field] : {std::pair{"sensor_id", &r.sensor_id}, std::pair{"sensor_name", &r.sensor_name},
                            std::pair{"text_value", &r.text_value}, std::pair{"type", &r.type},
                            std::pair{"severity", &r.severity}}) {
    auto v = security_events::text_of(o, key);
    if (!v) return v.error();
    *field = std::move(v.value());
  }
  // A separate loop, because these pointers are to numbers and an initializer list needs one
  // element type.
  for (auto [key, field] : {std::pair{"current_value", &r.current_value}, std::pair{"upper_value", &r.upper_value},
                            std::pair{"lower_value", &r.lower_value}, std::pair{"number_value", &r.number_value}}) {
    auto v = security_events::number_of(o, key);
    if (!v) return v.error();
    *field = v.value();
  }
  return r;
}

// A cap of 0 is raised to 1: with 0, append would find an empty queue already full and call
// pop_front on it, which is undefined.
EventBuffers::EventBuffers(std::size_t cap, std::function<void(const std::string&)> warn)
    : cap_(cap < 1 ? 1 : cap), warn_(std::move(warn)) {
  // Filling in the default here lets append call warn_ without testing it.
  if (!warn_) warn_ = [](const std::string& line) { Logger::WarningLogger.Print(line); };
}

// `buffer` must be one of the two member queues, as the lock covers no other. With a cap of 3,
// appending d to a, b, c leaves b, c, d.
void EventBuffers::append(std::deque<asyncMsg>& buffer, asyncMsg record, const char* name) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex);
    if (buffer.size() >= cap_) {
      buffer.pop_front();
      dropped = true;
    }
    buffer.push_back(std::move(record));
  }
  // The flag carries the news out of the locked block. The mutex is not recursive, so a warn
  // function that called size() under the lock would deadlock.
  if (dropped) {
    warn_(std::string(name) + " holds " + std::to_string(cap_) +
          " records not yet sent: the oldest was dropped for the newest");
  }
}

void EventBuffers::append_normara(asyncMsg record) { append(NORMARA_MSG, std::move(record), "NORMARA_MSG"); }

void EventBuffers::append_sensors(asyncMsg record) { append(SENSORS_MSG, std::move(record), "SENSORS_MSG"); }

// The byte count starts at zero on each call and ignores what `out` already holds. Since the first
// record always moves, repeated calls make progress even when a record exceeds max_bytes. Sizes
// are computed under the lock, so appends wait meanwhile.
bool EventBuffers::drain(std::vector<asyncMsg>& out, std::size_t max_bytes) {
  std::lock_guard lock(mutex);
  std::size_t bytes = 0;
  bool first = true;
  for (auto* buffer : {&NORMARA_MSG, &SENSORS_MSG}) {
    while (!buffer->empty()) {
      // The records were decoded from JSON, so every number has a form.
      const std::size_t size = encoded_size(buffer->front()).value_or(0) + 1;
      // With max_bytes 100 and sizes 60, 30 and 20, the first two move (90) and the third exceeds
      // the 10 left. After a first record of 150, std::min brings the room left to 0; a plain
      // unsigned subtraction would wrap to a huge number and let everything through.
      if (!first && size > max_bytes - std::min(bytes, max_bytes)) return false;
      bytes += size;
      first = false;
      // The size was taken before this move, and the emptied record is popped at once, so no
      // hollow entry stays queued.
      out.push_back(std::move(buffer->front()));
      buffer->pop_front();
    }
  }
  return true;
}

// One hold of the lock covers both queues, so the sum belongs to a single moment, though it may be
// out of date once returned.
std::size_t EventBuffers::size() const {
  std::lock_guard lock(mutex);
  return NORMARA_MSG.size() + SENSORS_MSG.size();
}

}  // namespace Dispatra
