#pragma once
// The inbound security events of the outside detector (Normara) and the
// readings of the outside sensors program (Sensors) as alert records, and
// the two buffers that hold them until the security async feed sends them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Records.h"
#include "Support_Core/Result.h"

namespace Dispatra {

inline constexpr const char* kNormaraChannel = "Normara";
inline constexpr const char* kSensorsChannel = "Sensors";
// Events and readings are short texts; a message beyond this is refused,
// so the two buffers together hold at most 2 × kMaxBufferedEvents of them.
inline constexpr std::size_t kMaxEventBytes = 4u * 1024u;

// The title of an event text: the title of the first rule of the fixed
// table of 20 whose phrase the text holds (plain, case-sensitive substring
// search), else the text itself.
std::string normara_title(std::string_view text);

// Six pairs of hexadecimal digits joined by ":" or "-" (one separator
// throughout), as "aa:bb:cc:00:11:22".
bool is_hardware_address(std::string_view text);

// What the event and reading records take from this device.
struct EventSource {
  std::string device_id;  // this device's id
  std::string host_name;  // host_name of start-up
  std::string ip;         // the private address of start-up
};

// An event record made from a Normara message (a JSON object with the texts
// text_value, type, severity and optionally device_mac), stamped `edge_time`.
// `device_mac` that is not a hardware address is replaced by this device's
// id with a line in `warning`. The error: text that is not JSON, not an
// object, too long, or a required key missing or not a text.
Support::Result<asyncMsg> normara_record(std::string_view text, const EventSource& source,
                                         const std::string& edge_time, std::string* warning);

// A reading record made from a Sensors message (a JSON object with the
// texts sensor_id, sensor_name, text_value, type, severity and the finite
// numbers current_value, upper_value, lower_value, number_value). The
// error: as above, for any of its nine keys.
Support::Result<asyncMsg> sensors_record(std::string_view text, const EventSource& source,
                                         const std::string& edge_time);

// Each buffer keeps at most this many records: at the cap the oldest goes.
inline constexpr std::size_t kMaxBufferedEvents = 10000;

// NORMARA_MSG and SENSORS_MSG under the one lock `mutex`: appends from the
// subscription tasks, drained by the async feed.
class EventBuffers {
 public:
  // Called (outside the lock) with a warning line when an append dropped
  // the oldest record; default: the warning logger.
  explicit EventBuffers(std::size_t cap = kMaxBufferedEvents,
                        std::function<void(const std::string&)> warn = {});

  void append_normara(asyncMsg record);
  void append_sensors(asyncMsg record);
  // Moves the records of NORMARA_MSG, then those of SENSORS_MSG, in order,
  // to the end of `out`, under one hold of the lock: every one, or, when
  // their encoded records would take more than `max_bytes`, those before
  // the first that would not fit (the first is moved whatever its size).
  // What is not moved stays for the next drain. True when nothing is left.
  bool drain(std::vector<asyncMsg>& out, std::size_t max_bytes = SIZE_MAX);
  std::size_t size() const;

 private:
  void append(std::deque<asyncMsg>& buffer, asyncMsg record, const char* name);

  std::size_t cap_;
  std::function<void(const std::string&)> warn_;
  mutable std::mutex mutex;  // guards both buffers
  std::deque<asyncMsg> NORMARA_MSG;
  std::deque<asyncMsg> SENSORS_MSG;
};

}  // namespace Dispatra
