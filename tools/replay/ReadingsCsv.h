#pragma once
// The replay's input: a CSV file whose first line names the columns and
// whose every other line is one feed period of readings.
//
// Columns: each names a sensor key as the intake's importer takes it (the
// decimal SensID, or a channel's SensName); a column named "T" instead holds
// the readings' time stamp (an integer, sent as it stands). Without a "T"
// column every row is stamped with the publication time in milliseconds.
//
// Outside input is checked field by field: a value that is not a finite
// number drops only itself (the row goes out without that sensor), an empty
// field is a sensor with no reading in that period, and a line that cannot
// be a row (wrong field count, a bad time stamp, longer than kMaxLineBytes)
// is dropped whole. Every drop comes back as a problem text naming the line.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Replay {

// The longest line kept, its line end included. A row of a few dozen
// sensors takes well under 1 KiB; a longer line is not a row of readings.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Reads lines of at most kMaxLineBytes from a stream, whatever the stream
// holds: the bytes past the limit are skipped, never stored. A CR before
// the LF is dropped; a last line without LF counts.
class LineSource {
 public:
  explicit LineSource(std::istream& in) : in_(in) {}

  struct Line {
    std::string text;
    std::size_t number = 0;  // 1-based
    bool too_long = false;   // `text` holds only the first kMaxLineBytes bytes
  };
  // The next line, or nothing at the end of the input.
  std::optional<Line> next();

 private:
  std::istream& in_;
  std::size_t number_ = 0;
};

struct Reading {
  std::string key;
  double value = 0;
};

// One row: the time stamp from the "T" column (if any) and the readings in
// column order. `problems` names the values that were dropped.
struct Row {
  std::optional<std::int64_t> time;
  std::vector<Reading> readings;
  std::vector<std::string> problems;
};

class ReadingsTable {
 public:
  // The table described by the header line. Errors: no column, an empty or
  // repeated column name, more than one "T" column, a line not CSV.
  static Support::Result<ReadingsTable> from_header(std::string_view header);

  // One data line; `line_number` goes into every message. An error means
  // the whole line is dropped.
  Support::Result<Row> row(std::string_view line, std::size_t line_number) const;

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::vector<std::string> keys_;  // every column, "T" included
  std::optional<std::size_t> time_column_;
};

// The payload of one row, keyed by sensor:
//   {"101":[{"T":1700000000000,"V":3.5}],"102":[...]}
// in column order, stamped with the row's time or else `now_ms`. A row with
// no readings gives the empty object.
Support::Result<std::string> payload(const Row& row, std::int64_t now_ms);

}  // namespace Replay
