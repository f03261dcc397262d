#pragma once
// The one JSON writer behind every output of the agent: bus messages,
// records, state files and the configuration write-back.
//
// Why not nlohmann's dump(): it writes 5.0 as "5.0", puts exponents in other
// places ("1e-06", "1e+20"), turns NaN into null without a word and does not
// escape the HTML characters. Here:
// - numbers come from JsonNumber.h (shortest round-trip text, NaN and the
//   infinities refused with an error);
// - strings escape '"', '\\', the control characters (\n \r \t \b \f, the
//   others as \u00XX), '<' '>' '&' as \u003c \u003e \u0026, U+2028 and
//   U+2029 as \u2028 \u2029, and replace every byte that is not part of a
//   well-formed UTF-8 sequence by U+FFFD; member names are escaped the same;
// - members come out in the order they are written (records keep their
//   field order); documents of nlohmann::json come out in byte order of the
//   member names (callers building objects from tables iterate a std::map).
// Layouts: compact (no blanks at all) or indented with N spaces per level,
// one member or element a line, "name": value, empty containers as {} and [],
// no final newline.

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Support_Core/Result.h"

namespace Support {

struct WriteOptions {
  // Spaces per nesting level; 0 writes the compact form.
  int indent = 0;
  // write_json of an nlohmann::ordered_json: members in byte order of their
  // names instead of insertion order. (nlohmann::json is always in byte order.)
  bool sort_keys = false;
};

// Appends `text` as a quoted, escaped JSON string (rules above).
void append_json_string(std::string& out, std::string_view text);

// A streaming writer. Calls are chained; the first error (a non-finite
// number, a call out of place, nesting deeper than kMaxDepth) is kept, the
// calls after it do nothing, and finish() reports it.
//
//   JsonWriter w;
//   w.begin_object().key("a").integer(1).key("b").begin_array().end_array().end_object();
//   Result<std::string> text = w.finish();   // {"a":1,"b":[]}
class JsonWriter {
 public:
  // Deeper nesting is refused: it only comes from damaged or hostile input,
  // and the recursive writer of parsed documents must not run off the stack.
  static constexpr std::size_t kMaxDepth = 1000;

  explicit JsonWriter(WriteOptions options = {});

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // The name of the next member; only directly inside an object, and it
  // must be followed by exactly one value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  // 64-bit number; NaN and +/-infinity set the error.
  JsonWriter& number(double value);
  // 32-bit number, shortest text at float precision; NaN/inf set the error.
  JsonWriter& number_f32(float value);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& uinteger(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // A value that is already JSON text (a message passed through, a stored
  // fragment). It is checked to be one well-formed JSON value (else the
  // error is set) and laid out again in this writer's layout; its tokens
  // (strings, numbers) are copied byte for byte, not re-escaped. A leading
  // UTF-8 byte-order mark is dropped.
  JsonWriter& raw(std::string_view already_valid_json);

  // True once an error has been met.
  bool failed() const { return error_.has_value(); }

  // The text, or the first error; also an error when containers are left
  // open, a member name has no value, or nothing was written. The writer
  // is empty and ready for a new document afterwards.
  Result<std::string> finish();

 private:
  struct Level {
    bool is_object;
    bool has_members = false;
    bool key_pending = false;  // a member name was written, its value not yet
  };

  bool before_value(const char* what);
  JsonWriter& begin(bool is_object);
  JsonWriter& end(bool is_object);
  void fail(std::string text);
  void newline(std::size_t depth);
  void reset();

  WriteOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool top_written_ = false;
  std::optional<Error> error_;
};

// Writes a parsed document. nlohmann::json objects come out in byte order of
// the member names; nlohmann::ordered_json keeps insertion order unless
// options.sort_keys is set. Integers are written exactly, floats through
// format_double. Errors: non-finite numbers, binary or discarded values,
// nesting deeper than JsonWriter::kMaxDepth.
Result<std::string> write_json(const nlohmann::json& value, const WriteOptions& options = {});
Result<std::string> write_json(const nlohmann::ordered_json& value,
                               const WriteOptions& options = {});

}  // namespace Support
