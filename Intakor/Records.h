#pragma once
// Sensor readings as they travel through intake, and the one strict reading
// of an incoming payload.
//
// A payload is parsed once into a Payload; the formatter tests, the
// formatters and the final record check all work on that one result.
//
// Reading rules (every shape):
// - the payload is a JSON object whose every member is a list of records or
//   null (an empty list); the JSON null payload is an empty object;
// - record members named T, V and Id are matched ignoring letter case, other
//   members are ignored, a missing or null member leaves 0 / the empty text;
// - T must be a JSON integer that fits a signed 64-bit number (no fraction,
//   no exponent), V a JSON number, Id a JSON text;
// - anything else makes the reading fail as a whole, and so does a text
//   that is no JSON, nested deeper than Support::kMaxJsonDepth, or holding
//   a number no 64-bit float can hold;
// - a V beyond the range of a 32-bit float cannot be a reading (the models
//   downstream keep readings as 32-bit floats): that record alone is
//   refused, and a member all of whose records were refused is left out.
// For the plain record lists (T and V only) the Id member is not looked at,
// so a payload whose Id members are not texts still reads as plain records.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"

namespace Intakor {

// One timed value: T as sent (its unit is not interpreted), V the reading.
struct SingleRecord {
  std::int64_t T = 0;
  double V = 0;
  bool operator==(const SingleRecord&) const = default;
};
using RecordsList = std::vector<SingleRecord>;

// A timed value that names its sensor.
struct AltSingleRecord {
  std::int64_t T = 0;
  double V = 0;
  std::string Id;
};
using AltRecordsList = std::vector<AltSingleRecord>;

// The canonical payload: sensor key (decimal SensID text or cycle-tag name)
// -> readings. std::map keeps the keys in byte order, the order every
// message built from it is written in.
using SensorTable = std::map<std::string, RecordsList>;

// One element of the pre-processing queue: a filtered payload.
struct DataStruct {
  SensorTable Data;
};

class Payload {
 public:
  // Parses `bytes` once and checks it against both record shapes.
  static Payload parse(std::string_view bytes);

  // The payload as received.
  const std::string& text() const { return text_; }

  // True when the payload reads as an object of plain record lists.
  bool is_records_list() const { return records_ok_; }
  // True when it also reads as an object of records naming their sensor
  // (every Id member a text, null or missing).
  bool is_alt_records_list() const { return alt_ok_; }
  // Why the plain reading failed (empty when it did not).
  const std::string& error() const { return error_; }

  // The records refused for their V, and what the first of them was.
  std::size_t refused() const { return refused_; }
  const std::string& first_refused() const { return first_refused_; }

  // The members in byte order of their names; Id is empty unless
  // is_alt_records_list(). Empty when the reading failed.
  const std::vector<std::pair<std::string, AltRecordsList>>& members() const { return members_; }

  // The payload as a canonical table (T and V of every record); only
  // meaningful when is_records_list().
  SensorTable records_table() const;

 private:
  std::string text_;
  bool records_ok_ = false;
  bool alt_ok_ = false;
  std::string error_;
  std::size_t refused_ = 0;
  std::string first_refused_;
  std::vector<std::pair<std::string, AltRecordsList>> members_;
};

}  // namespace Intakor
