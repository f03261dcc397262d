/*
 * Turns CSV text from outside into JSON payloads in three stages. LineSource cuts the stream into
 * bounded, numbered lines; ReadingsTable, built once from the header line, checks each data line
 * against its columns; payload writes the resulting Row as JSON. The column order fixed by the
 * header ties them together, since a field finds its key by its index alone. Failures travel as
 * Result errors for a whole line and as problem texts inside the Row for a single value.
 */
#include "ReadingsCsv.h"

#include <charconv>
#include <cmath>
#include <set>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/Csv.h"
#include "Support_Core/JsonWriter.h"

namespace Replay {
namespace readings_csv {
namespace {

constexpr std::string_view kTimeColumn = "T";
// How much of a bad field a message quotes.
constexpr std::size_t kQuotedBytes = 40;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The cut comes before outside_text, so the limit counts bytes of the field and not of the escaped
// form. A field of 41 bytes shows its first 40 and then "...", one of 40 bytes shows whole.
std::string quoted(std::string_view s) {
  const bool cut = s.size() > kQuotedBytes;
  // Appended piece by piece: g++ 12 at -O3 warns of a memcpy overlap that
  // cannot happen in the one-expression form (a known false report).
  std::string text = "'";
  text += Logger::outside_text(s.substr(0, kQuotedBytes));
  text += cut ? "...'" : "'";
  return text;
}

std::string where(std::size_t line_number) { return "line " + std::to_string(line_number) + ": "; }

// The fields of one CSV line.
Support::Result<Support::CsvRecord> fields_of(std::string_view line) {
  auto records = Support::parse_csv(line);
  if (!records) return Support::Error::failure("not a CSV record");
  // Text that parses to no record gives an empty field list, which from_header reports as "no
  // column".
  if (records.value().empty()) return Support::CsvRecord{};
  return std::move(records.value().front());
}

// The number must fill the whole text: "1.5" read as an integer stops at the point and "0x10"
// stops at the x, so both give nothing. So do empty text and a number out of range. from_chars
// ignores the locale, so the decimal sign is always a point.
template <class T>
std::optional<T> whole_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace
}  // namespace readings_csv

std::optional<LineSource::Line> LineSource::next() {
  Line line;
  int c = in_.get();
  if (c == std::char_traits<char>::eof()) return std::nullopt;
  line.number = ++number_;
  // An overlong line is still read to its end, so the next call starts on a fresh line and the
  // numbering stays right. With the limit at 4096, at most 4095 bytes are stored.
  for (; c != std::char_traits<char>::eof() && c != '\n'; c = in_.get()) {
    // The line end counts against the limit too: keep one byte for it.
    if (line.text.size() + 1 < kMaxLineBytes) {
      line.text.push_back(static_cast<char>(c));
    } else {
      line.too_long = true;
    }
  }
  // In a cut line the last stored byte is not the line's end, so a CR there is left alone.
  if (!line.text.empty() && line.text.back() == '\r' && !line.too_long) line.text.pop_back();
  return line;
}

Support::Result<ReadingsTable> ReadingsTable::from_header(std::string_view header) {
  auto fields = readings_csv::fields_of(header);
  if (!fields) return Support::Error::failure("header: " + fields.error().text);
  if (fields.value().empty()) return Support::Error::failure("header: no column");
  ReadingsTable table;
  std::set<std::string> seen;
  for (auto& raw : fields.value()) {
    std::string name(readings_csv::trimmed(raw));
    if (name.empty()) return Support::Error::failure("header: a column without a name");
    // The check also covers a second "T", so time_column_ is set at most once. Unique names keep
    // the payload free of repeated JSON keys.
    if (!seen.insert(name).second)
      return Support::Error::failure("header: column " + readings_csv::quoted(name) + " twice");
    // The size before the push is the index this column is about to get.
    if (name == readings_csv::kTimeColumn) table.time_column_ = table.keys_.size();
    table.keys_.push_back(std::move(name));
  }
  return table;
}

Support::Result<Row> ReadingsTable::row(std::string_view line, std::size_t line_number) const {
  auto fields = readings_csv::fields_of(line);
  if (!fields)
    return Support::Error::failure(readings_csv::where(line_number) + fields.error().text + ", line dropped");
  const auto& f = fields.value();
  // Fields are matched to keys by position, so a missing or extra field would put readings under
  // the wrong sensor.
  if (f.size() != keys_.size()) {
    return Support::Error::failure(readings_csv::where(line_number) + std::to_string(f.size()) +
                                   " fields where the header has " + std::to_string(keys_.size()) + ", line dropped");
  }
  Row row;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const std::string_view text = readings_csv::trimmed(f[i]);
    // Without a "T" column time_column_ is empty and equals no index, so each field is treated as
    // a reading.
    if (i == time_column_) {
      row.time = readings_csv::whole_number<std::int64_t>(text);
      if (!row.time) {
        return Support::Error::failure(readings_csv::where(line_number) + "time stamp " + readings_csv::quoted(text) +
                                       " is not an integer, line dropped");
      }
      continue;
    }
    if (text.empty()) continue;  // no reading of this sensor in this period
    auto value = readings_csv::whole_number<double>(text);
    // from_chars accepts "nan" and "inf", which JSON cannot express as numbers, hence the second
    // test.
    if (!value || !std::isfinite(*value)) {
      row.problems.push_back(readings_csv::where(line_number) + "value " + readings_csv::quoted(text) + " of " +
                             readings_csv::quoted(keys_[i]) + " is not a finite number, value dropped");
      continue;
    }
    row.readings.push_back({keys_[i], *value});
  }
  return row;
}

Support::Result<std::string> payload(const Row& row, std::int64_t now_ms) {
  // A time stamp of 0 in the file is kept, because only a missing one falls back to now_ms.
  const std::int64_t stamp = row.time.value_or(now_ms);
  Support::JsonWriter w;
  w.begin_object();
  for (const auto& r : row.readings) {
    w.key(r.key).begin_array().begin_object().key("T").integer(stamp).key("V").number(r.value).end_object().end_array();
  }
  w.end_object();
  return w.finish();
}

}  // namespace Replay
