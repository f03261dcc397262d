/*
 * Changes one value in a JSON configuration text by cutting the objects on the way to it into raw
 * member texts and decoding only the innermost one. The file functions run read_file, then the
 * text update, then store, and return at the first error, so nothing is written unless the
 * complete new text exists. Within an update, value_end finds where each value stops, raw_members
 * collects the pieces, set_plain rewrites the object holding the value, and write_members joins
 * the pieces again from the inside out. Errors gain a prefix naming the stage that failed.
 */
#include "NestedJsonUpdate.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Configuration_Core/JsonTree.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/JsonWriter.h"

namespace launcher {
namespace nested_json_update_file {
namespace {

using Configuration::JsonNode;

// A configuration file larger than this is not one: it is refused unread.
constexpr std::uintmax_t kMaxConfigBytes = 16u * 1024 * 1024;

// Just the four blanks JSON allows; isspace would also accept vertical tab and form feed.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns t.size() when nothing but blanks is left, so callers on unchecked text must test the
// result before indexing.
std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  return i;
}

// The end of the value starting at `i` (its text is checked later by the
// parser; this only finds where it stops). npos when it does not end.
std::size_t value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  char c = t[i];
  if (c == '"') {
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      if (t[j] == '\\') {
        ++j;
      } else if (t[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t j = i; j < t.size(); ++j) {
      char d = t[j];
      if (d == '"') {
        // Strings are skipped whole so that brackets inside them are not counted. In {"a}":1} the
        // string starts at 1 and ends before 5; the step back to 4 lets the loop's own increment
        // arrive at 5, and the object ends at 8.
        j = value_end(t, j);
        if (j == std::string_view::npos) return j;
        --j;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // Braces and brackets share one depth, so a mismatched pair such as {] also ends here; the
        // parser refuses that text afterwards.
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t j = i;
  while (j < t.size() && !is_blank(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ':') ++j;
  // When the value starts at a stop character such as ',' one character is taken, so the end lies
  // past the start and the parser gets a text to refuse.
  return j == i ? j + 1 : j;
}

// The members of a well-formed object as raw texts; a later key wins.
using RawMembers = std::map<std::string, std::string>;

Support::Result<RawMembers> raw_members(std::string_view object_text) {
  // The whole object is parsed before it is cut up: the loop below indexes the text without bounds
  // checks and relies on every key, colon and closing brace being there.
  auto checked = Configuration::parse_json(object_text);
  if (!checked) return checked.error();
  if (!checked.value().is_object()) {
    return Support::Error::failure(std::string("cannot decode ") + Configuration::json_kind_word(checked.value()) +
                                   " into an object");
  }
  RawMembers members;
  std::size_t i = skip_blanks(object_text, 0) + 1;  // past '{'
  for (;;) {
    i = skip_blanks(object_text, i);
    if (object_text[i] == '}') break;
    std::size_t key_end = value_end(object_text, i);
    // Keys are decoded, so a key written with escapes matches its plain spelling; values stay as
    // written. {"a": 1.0,"b":[2]} gives a as 1.0 and b as [2].
    auto key = Configuration::parse_json(object_text.substr(i, key_end - i));
    if (!key) return key.error();
    i = skip_blanks(object_text, key_end) + 1;  // past ':'
    i = skip_blanks(object_text, i);
    std::size_t end = value_end(object_text, i);
    members[key.value().text] = std::string(object_text.substr(i, end - i));
    i = skip_blanks(object_text, end);
    if (object_text[i] == ',') ++i;
  }
  return members;
}

// Plain values: the numbers become 64-bit floats, so they are written anew.
nlohmann::json plain(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null: return nullptr;
    case JsonNode::Kind::Boolean: return node.boolean;
    // A double holds integers exactly up to 2^53; beyond that some are rounded, 9007199254740993
    // to 9007199254740992. This touches only the object being rewritten, as the other members stay
    // raw text.
    case JsonNode::Kind::Integer: return static_cast<double>(node.integer);
    case JsonNode::Kind::Unsigned: return static_cast<double>(node.unsigned_integer);
    case JsonNode::Kind::Float: return node.number;
    case JsonNode::Kind::String: return node.text;
    case JsonNode::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : node.items) a.push_back(plain(item));
      return a;
    }
    case JsonNode::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Assignment by key lets the last of several equal keys win, as in raw_members.
      for (const auto& m : node.members) o[m.key] = plain(m.value);
      return o;
    }
  }
  return nullptr;
}

// Anything but an object is refused here because set_plain then indexes the result by key, which
// nlohmann::json answers with an exception for arrays and plain values.
Support::Result<nlohmann::json> plain_object(std::string_view text) {
  auto node = Configuration::parse_json(text);
  if (!node) return node.error();
  if (!node.value().is_object()) {
    return Support::Error::failure(std::string("cannot decode ") + Configuration::json_kind_word(node.value()) +
                                   " into an object");
  }
  return plain(node.value());
}

// Gives a Status; functions that return a Result take its error() to pass the failure on.
Support::Status fail_with(const std::string& what, const Support::Error& e) {
  return Support::Error::failure(what + e.text);
}

// Sets `key` of the plain object `text` to the JSON text `value`: the
// object written anew, compact.
Support::Result<std::string> set_plain(std::string_view text, const std::string& key, const ConfigValue& value,
                                       const std::string& type, const char* decode_failure) {
  // The object is decoded before the value is converted, so when both are bad the object's error
  // is the one reported.
  auto object = plain_object(text);
  if (!object) return fail_with(decode_failure, object.error()).error();
  auto converted = convert_config_value(value, type);
  if (!converted) return converted.error();
  // The value comes from the environment: read back through the bounded
  // reader, which never throws.
  auto parsed = Support::read_json(converted.value());
  if (!parsed) return fail_with("value is not JSON: ", parsed.error()).error();
  // Replaces the key or adds it when absent. Only the objects on the way to it must already exist.
  object.value()[key] = std::move(parsed.value());
  return Support::write_json(object.value());
}

// std::map hands out its keys in sorted order, which is what sorts the members in the written
// file.
Support::Result<std::string> write_members(const RawMembers& members, int indent) {
  Support::WriteOptions options;
  options.indent = indent;
  Support::JsonWriter w(options);
  w.begin_object();
  for (const auto& [key, raw] : members) w.key(key).raw(raw);
  w.end_object();
  return w.finish();
}

Support::Result<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Support::Error::failure(std::string("failed to open file: open ") + file.string() + ": " + std::strerror(errno));
  std::error_code ec;
  // The size is checked before the content is read into memory; exactly 16777216 bytes still pass.
  // When the size cannot be told, the file is read all the same. An empty file gives an empty
  // text, which first_json_value then refuses.
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kMaxConfigBytes) {
    return Support::Error::failure("failed to decode JSON: the file is larger than " +
                                   std::to_string(kMaxConfigBytes) + " bytes");
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the first value is kept, so whatever follows it in the file is gone after the rewrite.
// raw_members copies its pieces, so the result does not depend on `bytes` staying alive.
Support::Result<RawMembers> top_members(std::string_view bytes) {
  auto first = first_json_value(bytes);
  if (!first) return fail_with("failed to decode JSON: ", first.error()).error();
  auto top = raw_members(first.value());
  if (!top) return fail_with("failed to decode JSON: ", top.error()).error();
  return top;
}

Support::Result<std::string> file_text(const RawMembers& top) {
  auto text = write_members(top, 2);
  if (!text) return fail_with("failed to encode JSON: ", text.error()).error();
  return text.value() + "\n";
}

Support::Status store(const std::filesystem::path& file, const std::string& text) {
  struct stat st {};
  // 07777 keeps the set-id and sticky bits along with the permissions. A file that cannot be
  // examined gets 0600, readable and writable by its owner alone.
  mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const std::string path = file.string();
  auto write = [&](int fd) -> Support::Status {
    // The old file's mode exactly, whatever the umask.
    if (::fchmod(fd, mode) != 0) {
      return Support::Error::failure("cannot set the mode of " + path + ": " + std::strerror(errno));
    }
    return Support::write_all(fd, text, path);
  };
  auto written = Support::replace_with(Support::in_working_root(path), write, mode);
  if (!written) return fail_with("failed to replace file: ", written.error());
  return {};
}

// For error messages only: it escapes quotes and backslashes but leaves control characters as they
// are, so its output is not always valid JSON.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace
}  // namespace nested_json_update_file

// Finds the extent of the value without checking its syntax; that is left to the parser. The view
// points into `text` and must not outlive it.
Support::Result<std::string_view> first_json_value(std::string_view text) {
  std::size_t i = nested_json_update_file::skip_blanks(text, 0);
  if (i >= text.size()) return Support::Error::failure("no JSON value in the file");
  std::size_t end = nested_json_update_file::value_end(text, i);
  if (end == std::string_view::npos || end > text.size()) {
    return Support::Error::failure("the JSON value does not end");
  }
  return text.substr(i, end - i);
}

Support::Result<std::string> convert_config_value(const ConfigValue& value, const std::string& type) {
  const std::string* text = std::get_if<std::string>(&value);
  if (type == "int") {
    // A default of the native type is written with its full 64 bits; the 32-bit range below
    // applies to texts alone.
    if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
    if (!text) return Support::Error::failure("value is not of type int");
    std::int32_t n = 0;
    std::string_view digits = *text;
    // from_chars knows no leading '+', so one is removed: "+5" gives 5. Without the last test of
    // the condition below "+-5" would then pass as -5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Syntax is judged before range: from_chars consumes all digits even on overflow, so
    // "99999999999x" is invalid syntax while "2147483648" is out of range.
    if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size() ||
        (text->size() > 1 && (*text)[0] == '+' && (*text)[1] == '-')) {
      return Support::Error::failure("value is not of type int. Err: parsing " +
                                     nested_json_update_file::quoted(*text) + ": invalid syntax");
    }
    if (ec == std::errc::result_out_of_range) {
      return Support::Error::failure("value is not of type int. Err: parsing " +
                                     nested_json_update_file::quoted(*text) + ": value out of range");
    }
    // Written from the number, not the text, because JSON allows neither a plus sign nor leading
    // zeros: "007" becomes 7.
    return std::to_string(n);
  }
  if (type == "str") {
    if (!text) return Support::Error::failure("value is not of type string");
    std::string out;
    Support::append_json_string(out, *text);
    return out;
  }
  if (type == "bool") {
    if (const auto* b = std::get_if<bool>(&value)) return std::string(*b ? "true" : "false");
    if (!text) return Support::Error::failure("value is not of type bool");
    // Matched exactly against the two lists: "tRUE", "yes" and the empty text are errors, not
    // false.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*text == t) return std::string("true");
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*text == f) return std::string("false");
    }
    return Support::Error::failure("value is not of type bool. Err: parsing " + nested_json_update_file::quoted(*text) +
                                   ": invalid syntax");
  }
  if (type == "double") {
    double d = 0;
    if (const auto* v = std::get_if<double>(&value)) {
      d = *v;
    } else if (text) {
      // Unlike the int branch no leading '+' is removed, so "+1.5" is refused. The whole text must
      // be consumed, and the decimal sign is a point in every locale.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), d);
      if (text->empty() || ec != std::errc() || end != text->data() + text->size()) {
        return Support::Error::failure("value is not of type double. Err: parsing " +
                                       nested_json_update_file::quoted(*text) + ": invalid syntax");
      }
    } else {
      return Support::Error::failure("value is not of type double");
    }
    auto out = Support::write_json(nlohmann::json(d));
    if (!out) return Support::Error::failure("value is not of type double. Err: " + out.error().text);
    return out;
  }
  return Support::Error::failure("unsupported valueType: " + type);
}

Support::Result<std::string> nested_json_update(std::string_view bytes, const std::string& outer,
                                                const std::string& inner, const ConfigValue& value,
                                                const std::string& type) {
  // With {"z":1.0,"a":{"k":2}}, outer "a", inner "k" and the text "5" as int, only the text of "a"
  // is replaced, by {"k":5}; "z" keeps its 1.0 and comes after "a" in the new file.
  auto top = nested_json_update_file::top_members(bytes);
  if (!top) return top.error();
  auto found = top.value().find(outer);
  if (found == top.value().end()) return Support::Error::failure("key '" + outer + "' not found");
  auto updated =
      nested_json_update_file::set_plain(found->second, inner, value, type, "failed to decode nested JSON: ");
  if (!updated) return updated.error();
  found->second = std::move(updated.value());
  return nested_json_update_file::file_text(top.value());
}

Support::Result<std::string> deeper_nested_json_update(std::string_view bytes, const std::string& outer,
                                                       const std::string& inner, const std::string& inner_inner,
                                                       const ConfigValue& value, const std::string& type) {
  auto top = nested_json_update_file::top_members(bytes);
  if (!top) return top.error();
  auto found = top.value().find(outer);
  if (found == top.value().end()) return Support::Error::failure("key '" + outer + "' not found");
  // The middle object is split into raw texts, not decoded, so the siblings of `inner` keep their
  // number texts and key order.
  auto middle = nested_json_update_file::raw_members(found->second);
  if (!middle) return nested_json_update_file::fail_with("failed to decode outer JSON: ", middle.error()).error();
  auto inner_found = middle.value().find(inner);
  if (inner_found == middle.value().end()) {
    return Support::Error::failure("key '" + inner + "' not found under '" + outer + "'");
  }
  auto updated = nested_json_update_file::set_plain(inner_found->second, inner_inner, value, type,
                                                    "failed to decode inner JSON: ");
  if (!updated) return updated.error();
  inner_found->second = std::move(updated.value());
  // The middle object must be joined again before the top level is, since the top level holds it
  // as a single raw text.
  auto middle_text = nested_json_update_file::write_members(middle.value(), 0);
  if (!middle_text)
    return nested_json_update_file::fail_with("failed to encode updated outer map: ", middle_text.error()).error();
  found->second = std::move(middle_text.value());
  return nested_json_update_file::file_text(top.value());
}

// Each call writes back the whole text it read, so updates of the same file have to run one after
// the other; overlapping ones would lose a change.
Support::Status UpdateNestedJSONFile(const std::filesystem::path& file, const std::string& outer,
                                     const std::string& inner, const ConfigValue& value,
                                     const std::string& type) {
  auto bytes = nested_json_update_file::read_file(file);
  if (!bytes) return bytes.error();
  auto text = nested_json_update(bytes.value(), outer, inner, value, type);
  if (!text) return text.error();
  return nested_json_update_file::store(file, text.value());
}

Support::Status UpdateDeeperNestedJSONFile(const std::filesystem::path& file, const std::string& outer,
                                           const std::string& inner, const std::string& inner_inner,
                                           const ConfigValue& value, const std::string& type) {
  auto bytes = nested_json_update_file::read_file(file);
  if (!bytes) return bytes.error();
  // Works on the bytes in memory; a missing key or a failed conversion returns before store,
  // leaving the file untouched.
  auto text = deeper_nested_json_update(bytes.value(), outer, inner, inner_inner, value, type);
  if (!text) return text.error();
  return nested_json_update_file::store(file, text.value());
}

}  // namespace launcher
