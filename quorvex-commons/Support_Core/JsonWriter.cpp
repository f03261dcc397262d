/*
 * Builds JSON text in one output string, either from calls on a streaming writer or from a
 * recursive walk over a parsed document that drives the same writer. Before a value is appended, a
 * shared gate checks its place against a stack of open containers and writes the comma and line
 * break an array element needs; member names do this for objects. The first error is kept and
 * turns later calls into no-ops, until finishing hands out either the text or that error and
 * clears the state. Strings and member names share one escaping routine, while ready-made JSON
 * text is checked and its tokens copied.
 */
#include "Support_Core/JsonWriter.h"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "Support_Core/JsonNumber.h"
#include "Support_Core/Utf8.h"

namespace Support {

namespace json_writer {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

// True for bytes that are copied as they stand. 0x7F passes, since JSON demands escapes only below
// 0x20 and for the quote and backslash. Bytes from 0x80 up are turned down so that the caller
// checks them as UTF-8.
bool is_plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
  }
}

}  // namespace
}  // namespace json_writer

void append_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  // Plain bytes are only counted and then copied as one block when a special byte or the end
  // comes. For a<b, the '<' at 1 first flushes "a", then its escape is written and run becomes 2;
  // the append after the loop adds "b".
  while (i < n) {
    const unsigned char c = p[i];
    if (json_writer::is_plain_ascii(c)) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (c < 0x80) {
      json_writer::append_ascii_escape(out, c);
      ++i;
    } else if (std::size_t len = utf8_sequence_length(p + i, n - i); len == 0) {
      // One replacement per bad byte, so the reader sees how much was lost.
      out.append(kUtf8Replacement);
      // Stepping over just the bad byte lets a good character right behind it survive: the bytes
      // C3 41 give one U+FFFD and then "A".
      ++i;
    } else {
      // U+2028 and U+2029 end lines in JavaScript source; escape them so
      // the text can be embedded anywhere.
      if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        // The length was tested before the second and third bytes were read, so a shorter sequence
        // at the end of the text is not read past. E2 80 A8 is U+2028, E2 80 A9 is U+2029.
        out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(text.data() + i, len);
      }
      i += len;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// ---------------------------------------------------------------------------

JsonWriter::JsonWriter(WriteOptions options) : options_(options) {}

// Only the first error is kept, as later ones are often just its consequences.
void JsonWriter::fail(std::string text) {
  if (!error_) error_ = Error::failure("JSON writer: " + std::move(text));
}

void JsonWriter::newline(std::size_t depth) {
  if (options_.indent <= 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
}

// Writes the separator and line break a value needs at the current place,
// or records misuse. `what` names the call for the error text.
bool JsonWriter::before_value(const char* what) {
  if (error_) return false;
  // With no container open this is the top-level value: it gets no separator or line break, and a
  // second one is refused.
  if (stack_.empty()) {
    if (top_written_) {
      fail(std::string(what) + " after the complete top-level value");
      return false;
    }
    top_written_ = true;
    return true;
  }
  Level& top = stack_.back();
  // key() has already written the comma, the line break and the colon, so a value in an object
  // only uses up the pending name.
  if (top.is_object) {
    if (!top.key_pending) {
      fail(std::string(what) + " inside an object without a member name");
      return false;
    }
    top.key_pending = false;
    return true;
  }
  // The first element gets no comma, each later one does. The comma goes out before the line
  // break, so it ends the previous line.
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  newline(stack_.size());
  return true;
}

JsonWriter& JsonWriter::begin(bool is_object) {
  const char* what = is_object ? "begin_object()" : "begin_array()";
  if (!before_value(what)) return *this;
  // Tested before the push, so kMaxDepth containers may be open at once and the next one is
  // refused.
  if (stack_.size() >= kMaxDepth) {
    fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return *this;
  }
  out_.push_back(is_object ? '{' : '[');
  stack_.push_back(Level{is_object});
  return *this;
}

JsonWriter& JsonWriter::end(bool is_object) {
  if (error_) return *this;
  const char* what = is_object ? "end_object()" : "end_array()";
  if (stack_.empty() || stack_.back().is_object != is_object) {
    fail(std::string(what) + (is_object ? " without an open object" : " without an open array"));
    return *this;
  }
  if (stack_.back().key_pending) {
    fail(std::string(what) + " after a member name without a value");
    return *this;
  }
  // Read before the pop, because the flag goes away with its level. After the pop the stack size
  // is the depth of the line that opened the container, so the closing bracket lines up with it;
  // an empty container stays {} or [].
  const bool had_members = stack_.back().has_members;
  stack_.pop_back();
  if (had_members) newline(stack_.size());
  out_.push_back(is_object ? '}' : ']');
  return *this;
}

JsonWriter& JsonWriter::begin_object() { return begin(true); }
JsonWriter& JsonWriter::end_object() { return end(true); }
JsonWriter& JsonWriter::begin_array() { return begin(false); }
JsonWriter& JsonWriter::end_array() { return end(false); }

JsonWriter& JsonWriter::key(std::string_view name) {
  if (error_) return *this;
  if (stack_.empty() || !stack_.back().is_object) {
    fail("key() outside an object");
    return *this;
  }
  Level& top = stack_.back();
  if (top.key_pending) {
    fail("key() after a member name without a value");
    return *this;
  }
  if (top.has_members) out_.push_back(',');
  top.has_members = true;
  // Until a value clears this flag, another key() or an end_object() is an error.
  top.key_pending = true;
  newline(stack_.size());
  append_json_string(out_, name);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (before_value("string()")) append_json_string(out_, text);
  return *this;
}

// The number is formatted before before_value() runs, so NaN in a wrong place is reported as a bad
// number and leaves no separator behind.
JsonWriter& JsonWriter::number(double value) {
  if (error_) return *this;
  auto text = format_double(value);
  if (!text) {
    fail(text.error().text);
  } else if (before_value("number()")) {
    out_.append(text.value());
  }
  return *this;
}

// Kept apart from number() because widening shows the rounding of the float: 0.1f would come out
// as 0.10000000149011612 instead of 0.1.
JsonWriter& JsonWriter::number_f32(float value) {
  if (error_) return *this;
  auto text = format_float(value);
  if (!text) {
    fail(text.error().text);
  } else if (before_value("number_f32()")) {
    out_.append(text.value());
  }
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  if (before_value("integer()")) out_.append(format_int64(value));
  return *this;
}

JsonWriter& JsonWriter::uinteger(std::uint64_t value) {
  if (before_value("uinteger()")) out_.append(format_uint64(value));
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  if (before_value("boolean()")) out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::null() {
  if (before_value("null()")) out_.append("null");
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
  if (error_) return *this;
  // The parser passes over a leading byte-order mark; copied along, it
  // would put a stray U+FEFF between the tokens of this document.
  if (text.starts_with(json_writer::kByteOrderMark)) text.remove_prefix(json_writer::kByteOrderMark.size());
  // The loop below relies on this check: brackets are known to match, so --depth cannot fall below
  // its starting value, and as the parser refuses comments by default, only the four blank
  // characters need dropping.
  if (!nlohmann::json::accept(text)) {
    fail("raw() text is not one well-formed JSON value");
    return *this;
  }
  if (!before_value("raw()")) return *this;

  // Re-lay the tokens: drop blanks between them, then add the line breaks
  // and indentation of this writer. Strings are copied untouched.
  std::size_t depth = stack_.size();
  bool in_string = false;
  bool escaped = false;
  bool opened = false;  // just after '{' or '[': break the line unless it closes at once
  for (char c : text) {
    if (in_string) {
      out_.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The break after an opening bracket waits for the next token. With indent 2 at top level,
    // [[],1] runs so: the inner '[' raises depth to 1 and breaks the line, its ']' follows at
    // once, the comma breaks at depth 1, and the last ']' returns to depth 0 on its own line.
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      if (depth > kMaxDepth) {
        fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        return *this;
      }
      newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out_.push_back(c);
        break;
      case '{':
      case '[':
        out_.push_back(c);
        opened = true;
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty container stays on one line
        } else {
          --depth;
          newline(depth);
        }
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        newline(depth);
        break;
      case ':':
        out_.push_back(c);
        if (options_.indent > 0) out_.push_back(' ');
        break;
      default:
        out_.push_back(c);
    }
  }
  return *this;
}

void JsonWriter::reset() {
  out_.clear();
  stack_.clear();
  top_written_ = false;
  error_.reset();
}

Result<std::string> JsonWriter::finish() {
  // The closing checks run only if no error was met before, and they too report through fail().
  if (!error_) {
    if (!stack_.empty()) {
      fail(stack_.back().key_pending ? "member name without a value at the end"
                                     : (stack_.back().is_object ? "object left open at the end"
                                                                : "array left open at the end"));
    } else if (!top_written_) {
      fail("nothing was written");
    }
  }
  if (error_) {
    // The error must be moved out before reset() destroys it; the text below is taken out in the
    // same order.
    Error e = std::move(*error_);
    reset();
    return e;
  }
  std::string text = std::move(out_);
  reset();
  return text;
}

// ---------------------------------------------------------------------------

namespace json_writer {
namespace {

// Errors travel in two ways: a value without JSON text is returned as a Status and ends the whole
// walk, while errors of the writer stay in `w`, the walk winds down and finish() reports them.
template <class J>
Status emit(JsonWriter& w, const J& v, const WriteOptions& options) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      w.null();
      break;
    case value_t::boolean:
      w.boolean(v.template get<bool>());
      break;
    case value_t::number_integer:
      w.integer(v.template get<std::int64_t>());
      break;
    case value_t::number_unsigned:
      w.uinteger(v.template get<std::uint64_t>());
      break;
    case value_t::number_float:
      w.number(v.template get<double>());
      break;
    case value_t::string:
      w.string(v.template get_ref<const typename J::string_t&>());
      break;
    case value_t::array:
      w.begin_array();
      for (const auto& e : v) {
        // Also catches a begin_array() refused for depth, before the first element is visited;
        // this is what bounds the recursion.
        if (w.failed()) break;
        if (auto s = emit(w, e, options); !s) return s;
      }
      w.end_array();
      break;
    case value_t::object:
      w.begin_object();
      // The member loops test for failure only after a member was visited, so a refused
      // begin_object() has to stop here or the recursion would go on deeper.
      if (w.failed()) break;
      if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
        // Iterators are sorted, not members, so no subtree is copied. Names compare as bytes,
        // which puts "B" before "a". nlohmann::json skips this branch because its default map is
        // already in that order.
        if (options.sort_keys) {
          std::vector<typename J::const_iterator> members;
          members.reserve(v.size());
          for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
          std::stable_sort(members.begin(), members.end(),
                           [](const auto& a, const auto& b) { return a.key() < b.key(); });
          for (const auto& it : members) {
            w.key(it.key());
            if (auto s = emit(w, it.value(), options); !s) return s;
            if (w.failed()) break;
          }
          w.end_object();
          break;
        }
      }
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        w.key(it.key());
        if (auto s = emit(w, it.value(), options); !s) return s;
        if (w.failed()) break;
      }
      w.end_object();
      break;
    case value_t::binary:
      return Error::failure("JSON writer: binary values have no JSON text");
    case value_t::discarded:
      return Error::failure("JSON writer: discarded value");
  }
  return Status::success();
}

template <class J>
Result<std::string> write_document(const J& value, const WriteOptions& options) {
  JsonWriter w(options);
  // An error returned here drops the partly written text together with the local writer.
  if (auto s = emit(w, value, options); !s) return s.error();
  return w.finish();
}

}  // namespace
}  // namespace json_writer

Result<std::string> write_json(const nlohmann::json& value, const WriteOptions& options) {
  return json_writer::write_document(value, options);
}

Result<std::string> write_json(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return json_writer::write_document(value, options);
}

}  // namespace Support
