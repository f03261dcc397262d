/*
 * Cuts and cleans single lines without keeping any state. fields, split and trim return views into
 * the caller's text, which must outlive them, while collapse_whitespace and quoted_line build new
 * strings.
 */
#include "TextFields.h"

#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"

namespace Dispatra {

namespace text_fields {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace
}  // namespace text_fields

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text_fields::is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !text_fields::is_space(line[i])) ++i;
    // Trailing whitespace leaves i equal to start at the end of the line, and no empty field may
    // come of it.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string collapse_whitespace(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool in_space = false;
  for (char c : line) {
    if (text_fields::is_space(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

// Empty pieces are kept: "a::b" cut at ':' gives "a", "" and "b". Even an empty text gives one
// empty piece, so the result has a first element.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && text_fields::is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && text_fields::is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The cut comes before the escaping, so the quoted part can grow past the limit. A line of 300
// bytes shows its first 256 and ends in "... (300 bytes)".
std::string quoted_line(std::string_view line) {
  std::string out = "\"";
  out += Logger::outside_text(line.substr(0, kMaxQuotedLine));
  out += '"';
  if (line.size() > kMaxQuotedLine) out += "... (" + std::to_string(line.size()) + " bytes)";
  return out;
}

// One bad text discards the numbers already parsed; an empty list succeeds with an empty result.
Support::Result<std::vector<double>> stringSliceToFloat64Slice(const std::vector<std::string_view>& texts) {
  std::vector<double> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) {
    auto v = Support::parse_f64(t);
    if (!v) return Support::Error::failure(quoted_line(t) + " is not a number");
    out.push_back(v.value());
  }
  return out;
}

}  // namespace Dispatra
