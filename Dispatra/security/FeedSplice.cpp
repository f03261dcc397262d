#include "FeedSplice.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "Support_Core/JsonRead.h"

namespace Dispatra {

namespace feed_splice {
namespace {

// The walk below runs only over text that check_json has passed, so it
// can take the grammar for granted; it never recurses.

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The byte at `i`, or 0 past the end: the walk never reads beyond the text.
char at(std::string_view t, std::size_t i) { return i < t.size() ? t[i] : '\0'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
  if (i > t.size()) return t.size();
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// `i` at the opening quote; the offset after the closing one.
std::size_t skip_string(std::string_view t, std::size_t i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return i < t.size() ? i + 1 : t.size();
}

// `i` at the first byte of a value; the offset after its last byte.
std::size_t skip_value(std::string_view t, std::size_t i) {
  const char c = at(t, i);
  if (c == '"') return skip_string(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = at(t, i);
      if (d == '"') {
        i = skip_string(t, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') --depth;
      ++i;
      if (depth == 0) break;
    }
    return i;
  }
  while (i < t.size() && !blank(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}') ++i;
  return i;
}

// The member name of a string token, its escapes decoded.
std::string member_name(std::string_view token) {
  if (token.size() < 2) return {};
  if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
  try {
    return nlohmann::json::parse(token).get<std::string>();
  } catch (const std::exception&) {
    return {};  // cannot happen for a token check_json passed
  }
}

// The offset of the value of the last member `name` of the object whose
// "{" is at `open`.
std::optional<std::size_t> member_value(std::string_view t, std::size_t open, std::string_view name) {
  std::optional<std::size_t> found;
  std::size_t i = skip_blanks(t, open + 1);
  if (at(t, i) != '"') return found;  // {}
  for (;;) {
    const std::size_t key_end = skip_string(t, i);
    const bool match = member_name(t.substr(i, key_end - i)) == name;
    i = skip_blanks(t, skip_blanks(t, key_end) + 1);  // past ":"
    if (match) found = i;
    i = skip_blanks(t, skip_value(t, i));
    if (at(t, i) != ',') return found;
    i = skip_blanks(t, i + 1);  // past ","
  }
}

}  // namespace
}  // namespace feed_splice

Support::Result<FeedSpan> locate_feed(std::string_view t) {
  if (Support::Status st = Support::check_json(t); !st) return st.error();
  const std::size_t top = feed_splice::skip_blanks(t, 0);
  if (feed_splice::at(t, top) != '{') return Support::Error::failure("the message is not a JSON object");
  std::optional<std::size_t> value = feed_splice::member_value(t, top, "feed");
  if (!value) {
    if (auto data = feed_splice::member_value(t, top, "data"); data && feed_splice::at(t, *data) == '{') {
      value = feed_splice::member_value(t, *data, "feed");
    }
  }
  if (!value) return Support::Error::failure("the message has no feed");
  FeedSpan span;
  if (t.substr(*value, 4) == "null") return span;
  if (feed_splice::at(t, *value) != '[') return Support::Error::failure("the message's feed is not a list");
  span.is_list = true;
  span.open = *value;
  std::size_t i = feed_splice::skip_blanks(t, *value + 1);
  if (feed_splice::at(t, i) != ']') {
    for (;;) {
      const std::size_t end = feed_splice::skip_value(t, i);
      span.elements.push_back(t.substr(i, end - i));
      i = feed_splice::skip_blanks(t, end);
      if (feed_splice::at(t, i) != ',') break;
      i = feed_splice::skip_blanks(t, i + 1);
    }
  }
  if (feed_splice::at(t, i) != ']') return Support::Error::failure("the message's feed list is not closed");
  span.close = i;
  return span;
}

std::string merge_feeds(const std::vector<std::string_view>& texts, const std::vector<FeedSpan>& spans) {
  std::size_t base = 0;
  while (base < spans.size() && !spans[base].is_list) ++base;
  if (base == spans.size()) return {};
  const std::string_view head = texts[base];
  std::string out(head.substr(0, spans[base].open + 1));
  bool first = true;
  for (const FeedSpan& s : spans) {
    for (std::string_view e : s.elements) {
      if (!first) out += ',';
      out += e;
      first = false;
    }
  }
  out += head.substr(spans[base].close);
  return out;
}

}  // namespace Dispatra
