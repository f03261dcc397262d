/*
 * Writes records as comma-separated text and reads them back. The reader is a single pass over the
 * text that builds one field, moves it into the current record at a comma, and moves the record
 * into the result at a line end. The first record fixes the field count for those after it, and
 * the first error ends the parse without partial results. The file reader loads the whole file
 * within a size limit before parsing.
 */
#include "Support_Core/Csv.h"

#include <cstdio>
#include <memory>

namespace Support {

std::string csv_field(std::string_view text) {
  bool quote = !text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' ||
                                 text[0] == '\r' || text[0] == '\v' || text[0] == '\f');
  quote = quote || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote is written twice, so a"b comes out as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string csv_record(const CsvRecord& fields) {
  // A record of one empty field, written bare, would be an empty line, which
  // the reader skips: it is quoted.
  if (fields.size() == 1 && fields.front().empty()) return "\"\"\n";
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += csv_field(fields[i]);
  }
  out += '\n';
  return out;
}

Result<std::vector<CsvRecord>> parse_csv(std::string_view text) {
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  // These differ once a quoted field spans lines: line follows the reading position, record_line
  // stays where the record began.
  std::size_t line = 1, record_line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool record_open = false;

  // Closes the last field and then the record. The explicit clear calls matter because a
  // moved-from string or vector has no guaranteed content.
  auto end_record = [&]() -> Status {
    record.push_back(std::move(field));
    field.clear();
    if (!records.empty() && record.size() != records.front().size()) {
      return Error::failure("record on line " + std::to_string(record_line) + " has " +
                            std::to_string(record.size()) + " fields, the first has " +
                            std::to_string(records.front().size()));
    }
    records.push_back(std::move(record));
    record.clear();
    record_open = false;
    return {};
  };

  while (i < n) {
    if (!record_open) {
      // Skip empty lines between records.
      if (text[i] == '\n') { ++line; ++i; continue; }
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') { ++line; i += 2; continue; }
      record_open = true;
      record_line = line;
    }
    // Only a quote at the very start of a field opens quoting; one after other text reaches the
    // error branch below.
    if (text[i] == '"' && field.empty()) {
      // Quoted field: up to the closing quote, "" standing for one quote.
      ++i;
      bool closed = false;
      while (i < n) {
        char c = text[i++];
        if (c == '"') {
          if (i < n && text[i] == '"') { field += '"'; ++i; continue; }
          closed = true;
          break;
        }
        if (c == '\n') ++line;
        field += c;
      }
      if (!closed) return Error::failure("quoted field left open on line " + std::to_string(record_line));
      // Checks the separator without consuming it; the code below then handles it as it does after
      // an unquoted field.
      if (i < n && text[i] != ',' && text[i] != '\n' && !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
        return Error::failure("text after a closing quote on line " + std::to_string(line));
      }
      if (i >= n) break;
    }
    char c = text[i];
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      ++i;
      // The record is still open here, so the code after the loop adds the empty last field: "a,"
      // gives two fields.
      if (i == n) break;
    } else if (c == '\n' || (c == '\r' && i + 1 < n && text[i + 1] == '\n')) {
      i += c == '\r' ? 2 : 1;
      ++line;
      if (auto st = end_record(); !st) return st.error();
    } else if (c == '"') {
      return Error::failure("quote inside an unquoted field on line " + std::to_string(line));
    } else {
      // A CR without a line feed after it also lands here and stays in the field.
      field += c;
      ++i;
    }
  }
  if (record_open) {
    if (auto st = end_record(); !st) return st.error();
  }
  return records;
}

Result<std::vector<CsvRecord>> read_csv_file(const std::string& path, std::size_t max_bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error::not_found("cannot open " + path);
  std::string text;
  char buf[64 * 1024];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    // Tested before appending, so text never grows past max_bytes; a file of exactly that size is
    // accepted.
    if (text.size() + got > max_bytes) {
      return Error::failure(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    text.append(buf, got);
  }
  // fread returns 0 both at the end of the file and on an error, so only this check tells a
  // cut-short read apart.
  if (std::ferror(f.get())) return Error::failure("read error on " + path);
  auto records = parse_csv(text);
  if (!records) return Error::failure(path + ": " + records.error().text);
  return records;
}

}  // namespace Support
