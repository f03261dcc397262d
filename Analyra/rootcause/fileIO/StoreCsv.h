#pragma once
// The CSV dialect of the root-cause model store: rows end in a line feed
// (never CR LF), a field is quoted only when it holds a comma, a double
// quote or a line break (inner quotes doubled), and numbers are written
// with four decimals.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

using CsvRow = std::vector<std::string>;

// A store file larger than this is refused by the readers; the largest
// legitimate file (50 channels of 30 values) is a few tens of kilobytes.
inline constexpr std::size_t kMaxStoreFileBytes = 1024u * 1024u;

// "%.4f" of the value (1.5 -> "1.5000", -0.25 -> "-0.2500").
std::string format4(float value);

// One row: the fields joined by "," and ended by "\n" (a row of one empty
// field as "\"\"\n", so that it reads back).
std::string csvRow(const CsvRow& fields);

// Every row of `text`. A row ends in a line feed or in CR LF (the CR is
// never part of a field, so a file saved with CR LF line ends reads as
// written); empty lines are skipped and a last row without its line end
// counts. With `sameWidth`, every row must have as many fields as
// the first. Errors: a quote inside an unquoted field, text after a closing
// quote, an open quoted field, a row of another width.
Support::Result<std::vector<CsvRow>> parseCsv(std::string_view text, bool sameWidth);

// parseCsv of a whole file; the error names the file.
Support::Result<std::vector<CsvRow>> readCsvFile(const std::string& path, bool sameWidth);

// Each field of each row as a finite 32-bit float ("nan", "inf" and values
// beyond the float range are not numbers of the store); the error names
// the file, the row and the field.
Support::Result<std::vector<std::vector<float>>> toFloatRows(const std::vector<CsvRow>& rows,
                                                             const std::string& path);

}  // namespace Analyra::fileIO
