#pragma once
// Splitting the lines of the kernel's text files.

#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Dispatra {

// The whitespace-separated fields of `line`, empty ones left out.
std::vector<std::string_view> fields(std::string_view line);

// `line` with every run of whitespace made one blank (a leading run stays
// as one leading blank).
std::string collapse_whitespace(std::string_view line);

// `text` cut at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, char sep);

// The part of `text` without whitespace at either end.
std::string_view trim(std::string_view text);

// At most kMaxQuotedLine bytes of a file's line, its control characters
// written out, for a warning about it.
inline constexpr std::size_t kMaxQuotedLine = 256;
std::string quoted_line(std::string_view line);

// Each text, in order, as a finite 64-bit number; the error names the
// first text that is none.
Support::Result<std::vector<double>> stringSliceToFloat64Slice(const std::vector<std::string_view>& texts);

}  // namespace Dispatra
