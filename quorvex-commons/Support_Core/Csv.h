#pragma once
// Comma-separated values as the agent's tables use them: records end in a
// line feed, fields are quoted only where standard CSV needs it, and a
// table read back must have the same field count in every record.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Support {

using CsvRecord = std::vector<std::string>;

// One field: quoted only when it holds a comma, a double quote, CR or LF,
// or begins with white space; inner double quotes are doubled.
std::string csv_field(std::string_view text);

// The fields joined by "," and ended by "\n" (a record of one empty field
// as "\"\"\n", so that it reads back).
std::string csv_record(const CsvRecord& fields);

// Every record of `text`. Quoted fields may hold commas, doubled quotes and
// line breaks; a CR before a line feed is dropped; a last record without a
// final line feed counts; empty lines are skipped. Errors: a quote inside
// an unquoted field or a quoted field left open, and a record whose field
// count differs from the first record's (the message names the record's
// line).
Result<std::vector<CsvRecord>> parse_csv(std::string_view text);

// parse_csv of a whole file; a file larger than `max_bytes`, or one that
// cannot be read, is an error naming the path.
Result<std::vector<CsvRecord>> read_csv_file(const std::string& path, std::size_t max_bytes);

}  // namespace Support
