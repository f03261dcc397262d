/*
 * Pins the exact bytes that the chained JsonWriter calls and write_json produce, and the inputs
 * that both must refuse. A writer test makes its calls and then asks finish() for a result that
 * holds either the text or an error, so a bad call in mid-chain does not break the chain. String
 * escaping is tested first through append_json_string alone, then once more through keys and
 * values. The write_json tests start from parsed nlohmann documents, where member order depends on
 * the document type. Results are compared as whole strings, so a change in spacing, digits or
 * escape spelling fails here.
 */
#include "Support_Core/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using Support::JsonWriter;
using Support::WriteOptions;
using Support::write_json;

namespace {

using namespace std::string_literals;

// append_json_string adds to the end of its target, so an empty string is passed in and comes back
// holding the literal with both of its quotes.
std::string escaped(std::string_view text) {
  std::string out;
  Support::append_json_string(out, text);
  return out;
}

// A std::string rather than a bare literal, so that "\"" + R + "x" in the tables concatenates; two
// plain literals cannot be added.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD as written

TEST(JsonString, Escapes) {
  struct Case {
    // Has to be a std::string for the NUL row: "\0"s keeps its one byte, while a const char* would
    // read as empty text.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0"s, R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      // Well-formed multi-byte sequences pass through, edges included.
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\"\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      // Every byte that is not part of a well-formed sequence becomes U+FFFD.
      {"\x80", "\"" + R + "\""},                                // lone continuation
      {"a\xBF" "b", "\"a" + R + "b\""},                         // lone continuation
      {"\xC3", "\"" + R + "\""},                                // truncated 2-byte, at end
      {"\xC3x", "\"" + R + "x\""},                              // truncated 2-byte
      {"\xE2\x82", "\"" + R + R + "\""},                        // truncated 3-byte
      {"\xE2\x82x", "\"" + R + R + "x\""},                      // truncated 3-byte
      {"\xF0\x9F\x98", "\"" + R + R + R + "\""},                // truncated 4-byte
      {"\xC0\xAF", "\"" + R + R + "\""},                        // overlong '/'
      {"\xC1\xBF", "\"" + R + R + "\""},                        // overlong
      {"\xE0\x80\xAF", "\"" + R + R + R + "\""},                // overlong 3-byte
      {"\xF0\x80\x80\xAF", "\"" + R + R + R + R + "\""},        // overlong 4-byte
      {"\xED\xA0\x80", "\"" + R + R + R + "\""},                // surrogate D800
      {"\xED\xBF\xBF", "\"" + R + R + R + "\""},                // surrogate DFFF
      {"\xF4\x90\x80\x80", "\"" + R + R + R + R + "\""},        // above U+10FFFF
      {"\xF5\xFF", "\"" + R + R + "\""},                        // never valid
      {"ok\xE2\x82\xAC\x80ok", "\"ok\xE2\x82\xAC" + R + "ok\""},  // valid then stray
  };
  // Both checks are needed: the first compares with the table, the second guards the table itself
  // against an expected text that is not JSON.
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), c.out) << c.in;
    // The output must be valid JSON that any strict reader takes.
    EXPECT_TRUE(nlohmann::json::accept(c.out)) << c.out;
  }
}

TEST(JsonString, MemberNamesEscapedLikeValues) {
  JsonWriter w;
  w.begin_object().key("<k\"\x01\xFF>").string("<v>").end_object();
  auto text = w.finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), R"({"\u003ck\"\u0001)" + R + R"(\u003e":"\u003cv\u003e"})");
}

TEST(JsonWriter, RecordKeepsFieldOrderAndNumberForms) {
  JsonWriter w;
  // The names go in unsorted, so a writer that sorted them would fail. The two integer limits
  // catch any detour through double, which cannot hold all their digits.
  w.begin_object()
      .key("z").integer(std::numeric_limits<std::int64_t>::min())
      .key("a").uinteger(std::numeric_limits<std::uint64_t>::max())
      .key("m").number(5.0)
      .key("f").number_f32(0.1f)
      .key("d").number(0.1f)  // the same float widened: 64-bit digits
      .key("e").number(1e-7)
      .key("list").begin_array().boolean(true).boolean(false).null().string("s").end_array()
      .end_object();
  auto text = w.finish();
  ASSERT_TRUE(text.ok()) << text.error().text;
  // A whole double loses its fraction, so 5.0 is written as 5. The two 0.1f fields differ because
  // number_f32 needs only enough digits to identify a float, while number sees the widened double
  // 0.10000000149011612.
  EXPECT_EQ(text.value(),
            R"({"z":-9223372036854775808,"a":18446744073709551615,"m":5,"f":0.1,)"
            R"("d":0.10000000149011612,"e":1e-7,"list":[true,false,null,"s"]})");
}

TEST(JsonWriter, TopLevelScalarAndReuseAfterFinish) {
  JsonWriter w;
  w.integer(5);
  auto first = w.finish();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), "5");
  // Works only if finish() has cleared the writer: with the 5 still counted, this array would be a
  // second top-level value, which is an error.
  w.begin_array().end_array();
  auto second = w.finish();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "[]");
}

// Each row must end in an error from finish(), whichever call caused it. Rows that go on after the
// bad call also show that later valid calls do not cancel the error.
TEST(JsonWriter, MisuseIsAnError) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> calls;
  };
  // Three rows contain no wrong call at all: "object left open", "name left without value" and
  // "nothing written" are incomplete only once finish() is reached.
  const Case cases[] = {
      {"end_object without begin", [](JsonWriter& w) { w.end_object(); }},
      {"end_array without begin", [](JsonWriter& w) { w.end_array(); }},
      {"end_array closing an object", [](JsonWriter& w) { w.begin_object().end_array(); }},
      {"end_object closing an array", [](JsonWriter& w) { w.begin_array().end_object(); }},
      {"key at top level", [](JsonWriter& w) { w.key("a"); }},
      {"key inside an array", [](JsonWriter& w) { w.begin_array().key("a").integer(1).end_array(); }},
      {"value without a name", [](JsonWriter& w) { w.begin_object().integer(1).end_object(); }},
      {"name without a value", [](JsonWriter& w) { w.begin_object().key("a").end_object(); }},
      {"two names in a row", [](JsonWriter& w) { w.begin_object().key("a").key("b").integer(1).end_object(); }},
      {"two top-level values", [](JsonWriter& w) { w.integer(1).integer(2); }},
      {"object left open", [](JsonWriter& w) { w.begin_object().key("a").begin_array(); }},
      {"name left without value", [](JsonWriter& w) { w.begin_object().key("a"); }},
      {"nothing written", [](JsonWriter&) {}},
      {"raw not JSON", [](JsonWriter& w) { w.raw("{\"a\":"); }},
      {"raw two values", [](JsonWriter& w) { w.raw("1 2"); }},
      {"raw NaN", [](JsonWriter& w) { w.raw("NaN"); }},
      {"NaN", [](JsonWriter& w) { w.number(std::nan("")); }},
      {"infinity", [](JsonWriter& w) { w.begin_array().number(HUGE_VAL).end_array(); }},
      {"float -infinity", [](JsonWriter& w) { w.number_f32(-HUGE_VALF); }},
      {"float NaN", [](JsonWriter& w) { w.number_f32(std::nanf("")); }},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.calls(w);
    auto text = w.finish();
    // The text is read only when there is one, so that a row wrongly accepted shows what was
    // written.
    EXPECT_FALSE(text.ok()) << c.name << " gave " << (text.ok() ? text.value() : "");
  }
}

TEST(JsonWriter, FirstErrorIsReported) {
  JsonWriter w;
  // Makes two mistakes in a row: the infinite number, then end_array on an open object. The
  // message expected below belongs to the first, so a later error must not overwrite it.
  w.begin_object().key("x").number(std::numeric_limits<double>::infinity()).end_array();
  EXPECT_TRUE(w.failed());
  auto text = w.finish();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text, "JSON writer: JSON cannot hold the number +Inf");
}

// Exactly kMaxDepth open arrays are allowed.
TEST(JsonWriter, NestingLimit) {
  JsonWriter ok;
  for (std::size_t i = 0; i < JsonWriter::kMaxDepth; ++i) ok.begin_array();
  for (std::size_t i = 0; i < JsonWriter::kMaxDepth; ++i) ok.end_array();
  EXPECT_TRUE(ok.finish().ok());

  JsonWriter deep;
  // The <= opens one array more than the limit. Nothing is closed or finished, so the error has to
  // show in failed() straight away.
  for (std::size_t i = 0; i <= JsonWriter::kMaxDepth; ++i) deep.begin_array();
  EXPECT_TRUE(deep.failed());
}

TEST(JsonWriter, RawIsCheckedAndLaidOutAgain) {
  // The string value holds a bracket, an escaped quote and a comma among spaces, so blanks may be
  // dropped only outside strings. The 2.50 shows that number text is copied as it stands, not
  // parsed and printed again as 2.5.
  const std::string fragment = R"( { "a" : [ 1 , 2.50 ], "s":"x [ \" , y", "e" : { }, "n": [ ] } )";
  {
    JsonWriter w;
    // The comma between the two fragments comes from the writer, so raw() counts as one array
    // element each time.
    w.begin_array().raw(fragment).raw("7").end_array();
    auto text = w.finish();
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(text.value(), R"([{"a":[1,2.50],"s":"x [ \" , y","e":{},"n":[]},7])");
  }
  {
    // The fragment takes on the depth at which it is placed: under "r" its members start at two
    // spaces and its array elements at three.
    JsonWriter w({.indent = 1});
    w.begin_object().key("r").raw(fragment).end_object();
    auto text = w.finish();
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(text.value(),
              "{\n \"r\": {\n  \"a\": [\n   1,\n   2.50\n  ],\n  \"s\": \"x [ \\\" , y\",\n"
              "  \"e\": {},\n  \"n\": []\n }\n}");
  }
  {
    // A fragment saved with a byte-order mark: the mark is not copied.
    JsonWriter w;
    // The mark has to go because in mid-document it is neither blank space nor part of a value,
    // and the result would not be JSON.
    w.begin_array().raw("\xEF\xBB\xBF{\"a\":1}").end_array();
    auto text = w.finish();
    ASSERT_TRUE(text.ok()) << text.error().text;
    EXPECT_EQ(text.value(), R"([{"a":1}])");
  }
}

// --- parsed documents ------------------------------------------------------

const char* const kUnordered = R"({"b":1,"a":{"y":true,"x":null},"9":3,"10":4,"B":5})";

// Names sort by bytes, not by number or alphabet: "10" comes before "9", and "B" (0x42) before "a"
// (0x61). The plain json type already sorts its members while parsing.
TEST(WriteJson, MemberOrder) {
  auto sorted = write_json(nlohmann::json::parse(kUnordered));
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(sorted.value(), R"({"10":4,"9":3,"B":5,"a":{"x":null,"y":true},"b":1})");

  auto kept = write_json(nlohmann::ordered_json::parse(kUnordered));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), kUnordered);

  // Sorting has to reach nested objects too: inside "a", y stands before x in the source and after
  // it in the result.
  auto resorted = write_json(nlohmann::ordered_json::parse(kUnordered), {.sort_keys = true});
  ASSERT_TRUE(resorted.ok());
  EXPECT_EQ(resorted.value(), sorted.value());
}

TEST(WriteJson, NumbersAndText) {
  const auto doc = nlohmann::json::parse(
      R"({"i":-9223372036854775808,"u":18446744073709551615,"f":5.0,"g":1e-7,)"
      R"("h":2.5,"big":1e21,"s":"<\u2028>"})");
  auto text = write_json(doc);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"big":1e+21,"f":5,"g":1e-7,"h":2.5,"i":-9223372036854775808,)"
            R"("s":"\u003c\u2028\u003e","u":18446744073709551615})");
}

TEST(WriteJson, Layouts) {
  struct Case {
    const char* doc;
    // Spaces per level; 0 means a single line with no space after the colon.
    int indent;
    const char* out;
  };
  // Empty containers stay closed up as {} or [] at any indent. With indent 2, "b" in the last row
  // is three levels deep and so gets six spaces.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", 0, R"({"a":1,"b":[1,2]})"},
      {R"({"a":1,"b":[1,2]})", 1, "{\n \"a\": 1,\n \"b\": [\n  1,\n  2\n ]\n}"},
      {R"({})", 1, "{}"},
      {R"([])", 1, "[]"},
      {R"(3)", 1, "3"},
      {R"({"a":{},"b":[],"c":[{},[]],"d":{"e":[{}]}})", 0, R"({"a":{},"b":[],"c":[{},[]],"d":{"e":[{}]}})"},
      {R"({"a":{},"b":[],"c":[{},[]],"d":{"e":[{}]}})", 1,
       "{\n \"a\": {},\n \"b\": [],\n \"c\": [\n  {},\n  []\n ],\n \"d\": {\n  \"e\": [\n   {}\n  ]\n }\n}"},
      {R"({"a":[1,{"b":2}]})", 2, "{\n  \"a\": [\n    1,\n    {\n      \"b\": 2\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    auto text = write_json(nlohmann::json::parse(c.doc), {.indent = c.indent});
    ASSERT_TRUE(text.ok()) << c.doc;
    EXPECT_EQ(text.value(), c.out) << c.doc;
  }
}

TEST(WriteJson, Refusals) {
  // A list of pairs that each start with a string becomes an object, so the NaN sits under "bad".
  // The library's own dump() would write it as null; write_json must refuse instead.
  nlohmann::json with_nan = {{"ok", 1}, {"bad", std::nan("")}};
  EXPECT_FALSE(write_json(with_nan).ok());
  nlohmann::ordered_json with_inf = nlohmann::ordered_json::array({1, -HUGE_VAL});
  EXPECT_FALSE(write_json(with_inf).ok());
  EXPECT_FALSE(write_json(nlohmann::json::binary({1, 2})).ok());

  // Nesting far beyond the limit, as damaged input could carry: an error,
  // not a stack overflow.
  const std::size_t depth = 200000;
  // The parse itself has to succeed, so that the refusal checked below is the one from write_json.
  auto deep = nlohmann::json::parse(std::string(depth, '[') + std::string(depth, ']'));
  auto text = write_json(deep);
  ASSERT_FALSE(text.ok());
  // Matches only part of the message, which shows that the depth was the reason without fixing the
  // rest of the wording.
  EXPECT_NE(text.error().text.find("nesting deeper"), std::string::npos);
}

}  // namespace
