#pragma once
// Setting one value two or three levels deep in a JSON configuration file
// while every other top-level member keeps its own text.
//
// The file's first JSON value must be an object. Its members are kept as
// raw JSON text: the top-level keys come out sorted, two blanks of
// indentation per level and a final newline, and a member that was not
// touched keeps its tokens (number texts, key order inside it) byte for
// byte, only laid out again. The object that holds the new value is decoded
// into plain values and written anew: keys sorted at every level within it,
// numbers in their shortest form. In the three-level form the middle object
// keeps the raw text of its other members, with its keys sorted.
//
// The file is replaced through a temporary file that takes the old file's
// mode, is synced and renamed over it; a failure leaves the old file whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "Support_Core/Result.h"

namespace launcher {

// A new value as the caller has it: a text (from the environment) or a
// value of its own type (a default).
using ConfigValue = std::variant<std::string, std::int64_t, bool, double>;

// `value` converted by `type` ("int", "str", "bool", "double") into JSON
// text, or the error of the conversion ("value is not of type int. Err: ...",
// "unsupported valueType: ...").
Support::Result<std::string> convert_config_value(const ConfigValue& value, const std::string& type);

// The new text of a file that holds `bytes`, with `inner` set inside the
// top-level object `outer`; the errors of UpdateNestedJSONFile but those
// of the file itself.
Support::Result<std::string> nested_json_update(std::string_view bytes, const std::string& outer,
                                                const std::string& inner, const ConfigValue& value,
                                                const std::string& type);

// The same with `inner_inner` set inside object `inner` inside `outer`.
Support::Result<std::string> deeper_nested_json_update(std::string_view bytes, const std::string& outer,
                                                       const std::string& inner, const std::string& inner_inner,
                                                       const ConfigValue& value, const std::string& type);

// Sets `inner` inside the top-level object `outer` of `file`.
Support::Status UpdateNestedJSONFile(const std::filesystem::path& file, const std::string& outer,
                                     const std::string& inner, const ConfigValue& value,
                                     const std::string& type);

// Sets `inner_inner` inside object `inner` inside top-level object `outer`.
Support::Status UpdateDeeperNestedJSONFile(const std::filesystem::path& file, const std::string& outer,
                                           const std::string& inner, const std::string& inner_inner,
                                           const ConfigValue& value, const std::string& type);

// The text of the file's first JSON value (blanks before it skipped), or an
// error when there is none; anything after it is not looked at.
Support::Result<std::string_view> first_json_value(std::string_view text);

}  // namespace launcher
