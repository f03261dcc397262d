#pragma once
// A parsed JSON document that keeps what the configuration rules need and a
// plain DOM loses: every member of an object in file order, duplicates
// included (so that "the later key wins" falls out of decoding in order),
// and whether a number was written as an integer or with a fraction or an
// exponent (30 decodes into an integer field, 30.0 and 3e1 do not).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/JsonRead.h"
#include "Support_Core/Result.h"

namespace Configuration {

struct JsonMember;

struct JsonNode {
  enum class Kind {
    Null,
    Boolean,
    Integer,   // written without fraction or exponent, negative: `integer`
    Unsigned,  // written without fraction or exponent, not negative: `unsigned_integer`
    Float,     // written with a fraction or an exponent, or beyond 64 bits: `number`
    String,
    Array,
    Object,
  };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string text;
  std::vector<JsonNode> items;      // Array
  std::vector<JsonMember> members;  // Object, in file order, duplicates kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Nesting deeper than this is refused as malformed input, the bound of every
// outside JSON the agent reads: no configuration comes near it, and the
// limit keeps hostile files from exhausting the stack.
inline constexpr std::size_t kMaxJsonDepth = Support::kMaxJsonDepth;

// Parses one JSON text (strict: one value, nothing after it but blanks).
// The error text names the line and column and the kind of fault, never the
// content of the file (which may hold secrets).
Support::Result<JsonNode> parse_json(std::string_view text);

// "flag", "integer", "number", "text", "list", "object" or "null": the word
// used in decoding reports for what a value was.
const char* json_kind_word(const JsonNode& node);

}  // namespace Configuration
