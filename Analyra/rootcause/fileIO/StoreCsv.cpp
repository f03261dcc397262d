/*
 * Converts between store files and rows of text or floats. Writing renders numbers with format4
 * and rows with csvRow; reading loads the whole file, splits it with parseCsv and, for numeric
 * files, converts the fields with toFloatRows. The two directions must agree on quoting and line
 * ends, so a change to csvRow needs a matching look at parseCsv. Four decimals are all that
 * survives a round trip: 0.00004 is stored as 0.0000.
 */
#include "rootcause/fileIO/StoreCsv.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "Support_Core/NumberText.h"

namespace Analyra::fileIO {

std::string format4(float value) {
  // The largest float has 39 digits before the point; with sign, point, four decimals and
  // terminator that is 46 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", static_cast<double>(value));
  return buf;
}

std::string csvRow(const CsvRow& fields) {
  // A row of one empty field, written bare, would be an empty line, which
  // the reader skips: it is quoted.
  if (fields.size() == 1 && fields.front().empty()) return "\"\"\n";
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char ch : f) {
      // Doubles an inner quote, so a"b is written as "a""b".
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Support::Result<std::vector<CsvRow>> parseCsv(std::string_view text, bool sameWidth) {
  std::vector<CsvRow> rows;
  std::size_t i = 0, line = 1;
  const std::size_t n = text.size();
  // A row may end in CR LF (a file saved by an editor that writes them):
  // the CR belongs to the line end, not to the last field.
  auto rowEnd = [&](std::size_t k) {
    // A CR followed by anything but LF is ordinary field text; a CR as the very last byte ends the
    // row.
    return text[k] == '\n' || (text[k] == '\r' && (k + 1 == n || text[k + 1] == '\n'));
  };
  auto skipRowEnd = [&] {
    if (text[i] == '\r') ++i;
    if (i < n) ++i;
    ++line;
  };
  while (i < n) {
    if (rowEnd(i)) {  // empty line
      skipRowEnd();
      continue;
    }
    // Quoted line breaks advance line, so the row's first line is kept for errors that concern the
    // whole row.
    const std::size_t rowLine = line;
    CsvRow row;
    std::string field;
    bool rowDone = false;
    while (!rowDone) {
      field.clear();
      if (i < n && text[i] == '"') {
        ++i;
        bool closed = false;
        while (i < n) {
          char ch = text[i++];
          if (ch == '"') {
            // Two quotes in a row stand for one quote of content; a single one closes the field.
            // Commas and line breaks before it are plain content.
            if (i < n && text[i] == '"') {
              field += '"';
              ++i;
              continue;
            }
            closed = true;
            break;
          }
          if (ch == '\n') ++line;
          field += ch;
        }
        if (!closed) return Support::Error::failure("line " + std::to_string(rowLine) + ": quoted field left open");
        if (i < n && text[i] != ',' && !rowEnd(i))
          return Support::Error::failure("line " + std::to_string(line) + ": text after a closing quote");
      } else {
        while (i < n && text[i] != ',' && !rowEnd(i)) {
          if (text[i] == '"')
            return Support::Error::failure("line " + std::to_string(line) + ": quote in an unquoted field");
          field += text[i++];
        }
      }
      row.push_back(field);
      if (i >= n) {
        rowDone = true;
      } else if (text[i] == ',') {
        // Stepping over the comma always leads to one more field, even at the end of the text, so
        // "a," gives two fields, the second empty.
        ++i;
      } else {  // the row's end
        skipRowEnd();
        rowDone = true;
      }
    }
    if (sameWidth && !rows.empty() && row.size() != rows.front().size())
      return Support::Error::failure("line " + std::to_string(rowLine) + ": " + std::to_string(row.size()) +
                                     " fields where the first row has " + std::to_string(rows.front().size()));
    rows.push_back(std::move(row));
  }
  return rows;
}

Support::Result<std::vector<CsvRow>> readCsvFile(const std::string& path, bool sameWidth) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Support::Error::not_found("open " + path + ": cannot be opened");
  std::string text;
  char buf[8192];
  // The last, short read fails but still delivers bytes, which gcount reports; without that test
  // the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checked after each block, so an oversized file is dropped at most one 8192-byte block past
    // the limit. A file of exactly the limit is accepted.
    if (text.size() > kMaxStoreFileBytes)
      return Support::Error::failure(path + ": larger than " + std::to_string(kMaxStoreFileBytes) + " bytes");
  }
  // The loop ends both at the end of the file and on a fault; only bad() tells that the text may
  // be cut short.
  if (in.bad()) return Support::Error::failure("read " + path + ": read error");
  auto rows = parseCsv(text, sameWidth);
  if (!rows) return Support::Error::failure(path + ": " + rows.error().text);
  return rows;
}

Support::Result<std::vector<std::vector<float>>> toFloatRows(const std::vector<CsvRow>& rows,
                                                             const std::string& path) {
  std::vector<std::vector<float>> out;
  out.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<float> values;
    values.reserve(rows[r].size());
    for (std::size_t f = 0; f < rows[r].size(); ++f) {
      auto v = Support::parse_f32(rows[r][f]);
      // Turned into an error here so that one branch adds file, row and field for both cases. The
      // row number counts parsed rows, not lines, since empty lines are gone by then.
      if (v && !std::isfinite(v.value())) v = Support::Error::failure("a value that is not finite");
      if (!v)
        return Support::Error::failure(path + ": row " + std::to_string(r + 1) + ", field " +
                                       std::to_string(f + 1) + ": not a number: " + v.error().text);
      values.push_back(v.value());
    }
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace Analyra::fileIO
