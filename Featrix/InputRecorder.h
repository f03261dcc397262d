#pragma once
// Recording of accepted input: one CSV row per message with its time and
// the mean of each sensor's values, appended to data/logs/input.csv.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "SensorMessage.h"
#include "Settings.h"
#include "Support_Core/Csv.h"
#include "Support_Core/Result.h"

namespace Featrix {

inline constexpr const char* kRecordFile = "data/logs/input.csv";

// The CSV rows are written with the library's quoting (Support_Core/Csv.h).
using Support::csv_field;
using Support::csv_record;

// A cell: the mean with four decimals ("%.4f"); "NaN" for a missing or
// empty list, "+Inf" / "-Inf" for a mean that overflows.
std::string mean_cell(const std::vector<double>* values);

class InputRecorder {
 public:
  InputRecorder(const Settings& settings, std::string path = kRecordFile);

  // The header row: "Timestamp", each channel's SensName, each enabled
  // group's CycleTagName.
  std::vector<std::string> header() const;
  // The lookup keys of the value columns (filled at the first record).
  const std::vector<std::string>& HEADERS() const { return headers_; }

  // The row of a message made at `unix_ms`.
  std::vector<std::string> row(const SensorMessage& message, std::int64_t unix_ms);

  // Appends the row of `message` to the file, creating the file with its
  // header row (mode 0644) when it does not exist; an existing file is
  // appended to whatever its header says. Errors: the file cannot be looked
  // up, created, opened or written. A failed header write is not an error.
  // A link at the file's name is never written through: the row is left
  // out with a warning (once, until a row is written again), no error.
  Support::Status record(const SensorMessage& message, std::int64_t unix_ms);

  // initFile: creates the file with its header row when missing.
  Support::Status initFile(const std::string& fileName);
  // addRowToFile: opens the file for appending, writes one record, closes.
  Support::Status addRowToFile(const std::string& filename, const std::vector<std::string>& data);

 private:
  void fill_headers();

  Settings settings_;
  std::string path_;
  std::vector<std::string> headers_;
  bool warned_link_ = false;
};

}  // namespace Featrix
