// The bounded reader of outside JSON: depth, well-formedness, no throw.
#include "Support_Core/JsonRead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonRead, DepthIsBoundedBeforeAnyTreeIsBuilt) {
  EXPECT_TRUE(Support::read_json(nested(Support::kMaxJsonDepth)).ok());
  const auto deep = Support::read_json(nested(Support::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "JSON nested deeper than 512 levels");
  // A hostile message: a million brackets, never closed, nested through
  // objects and arrays.
  std::string hostile;
  for (int i = 0; i < 500000; ++i) hostile += "{\"a\":[";
  EXPECT_EQ(Support::check_json(hostile).error().text, "JSON nested deeper than 512 levels");
  EXPECT_FALSE(Support::read_json("{\"a\":{\"b\":1}}", 1).ok());
  EXPECT_TRUE(Support::read_json("{\"a\":{\"b\":1}}", 2).ok());
}

TEST(JsonRead, MalformedTextIsAnErrorThatQuotesNothing) {
  for (const char* bad : {"", "   ", "{", "{\"key\":\"secret-api-key\"", "[1,]", "{} {}", "\"\\x\"", "1e99999",
                          "nul", "[1] x"}) {
    const auto r = Support::read_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text.find("secret"), std::string::npos);
  }
  EXPECT_EQ(Support::read_json("").error().text, "empty text, not JSON");
  EXPECT_EQ(Support::read_json("[1,]").error().text, "not valid JSON (at byte 4)");
  const auto ok = Support::read_json(" {\"b\":[1,2.5,\"x\"],\"a\":null} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()["b"][1].get<double>(), 2.5);
}

// The event walk: the values in text order and no tree, with the bounds
// and errors of check_json; a handler that stops ends the walk there.
class Recorder final : public Support::JsonEvents {
 public:
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("i" + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("u" + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    char bits[40];
    std::snprintf(bits, sizeof bits, "=%a", v);
    return add("f" + s + bits);
  }
  bool string(string_t& v) override { return add("s" + v); }
  bool binary(binary_t&) override { return add("bin"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& v) override { return add("k" + v); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::string seen;
  std::size_t stop_after = 1000;

 private:
  bool add(const std::string& e) {
    seen += e + " ";
    return --stop_after > 0;
  }
};

TEST(JsonRead, EventsComeInTextOrderWithTheReadersBounds) {
  Recorder r;
  ASSERT_TRUE(Support::read_json_events(R"({"b":[1,-2,2.5,"x"],"a":null,"b":true})", r).ok());
  EXPECT_EQ(r.seen, "{ kb [ u1 i-2 f2.5=0x1.4p+1 sx ] ka null kb true } ");  // repeated keys are seen

  Recorder deep;
  EXPECT_EQ(Support::read_json_events(nested(Support::kMaxJsonDepth + 1), deep).error().text,
            "JSON nested deeper than 512 levels");
  EXPECT_EQ(deep.seen.size(), 2u * Support::kMaxJsonDepth);  // no bracket past the bound
  Recorder bad;
  EXPECT_EQ(Support::read_json_events("[1,]", bad).error().text, "not valid JSON (at byte 4)");
  Recorder two;
  EXPECT_FALSE(Support::read_json_events("{\"a\":1}", two, 0).ok());

  Recorder stopping;
  stopping.stop_after = 2;
  const auto st = Support::read_json_events("[1,2,3]", stopping);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "the walk of the JSON was stopped by its reader");
  EXPECT_EQ(stopping.seen, "[ u1 ");
  Recorder escaped;  // not plain: the general walk, which stops as well
  escaped.stop_after = 2;
  EXPECT_EQ(Support::read_json_events("[\"a\\n\",2]", escaped).error().text,
            "the walk of the JSON was stopped by its reader");
  EXPECT_EQ(escaped.seen, "[ sa\n ");
}

// The event walk against nlohmann's parser on the same texts: the same
// texts pass, with the same events (numbers to the last bit); the plain
// texts are walked without the general lexer, everything else with it, so
// both kinds are here, and a bounded run of random short texts.
void expectSameAsTheParser(const std::string& text) {
  Recorder ours, parser;
  const bool ok = Support::read_json_events(text, ours).ok();
  const bool parsed = nlohmann::json::sax_parse(text, &parser, nlohmann::json::input_format_t::json, true, false);
  ASSERT_EQ(ok, parsed) << text;
  if (ok) {
    EXPECT_EQ(ours.seen, parser.seen) << text;
  }
}

TEST(JsonRead, EventsAreTheParsersOnPlainAndOtherTexts) {
  const char* texts[] = {
      "0", "-0", "1", "-1", "01", "1.", ".5", "1e5", "1E+5", "1e-5", "-1.5e-300", "1e-400", "4.9e-324",
      "2.2250738585072011e-308", "1.7976931348623157e308", "1.8e308", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "0.1", "3.4028234e38", "123456789012345678901234567890", "1e", "1e+", "-", "--1",
      "+1", "0x1", "1.5.2", "-01", "0e0", "0.0e-0", "\"\"", "\"a b~\"", "\"a\\\"b\"", "\"\\u00e9\"", "\"\xc3\xa9\"",
      "\"\x7f\"", "\"\x01\"", "\"\xff\"", "\"abc", "[]", "{}", "[[]]", "[{}]", "{\"a\":[]}", "[1,]", "[,1]",
      "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", " \t\n\r[1] \n", "[1] x", "\xEF\xBB\xBF[1]", "true", "false",
      "null", "tru", "nulll", "[true,false,null]", "{\"0\":[1,2.5,-3e2],\"1\":[4,5,6]}", "[1 2]", "{\"a\" 1}",
      "", " ", "[", "]", "{\"a\":{\"b\":{\"c\":[[[1]]]}}}", "[\"\\n\"]", "[1,\t2]", "\f[1]",
  };
  for (const char* t : texts) expectSameAsTheParser(t);
  std::mt19937 rng(41);
  const std::string alphabet = "{}[]:,\"0123456789.-+eE \ttfnrulsa\\";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), length(1, 14);
  for (int i = 0; i < 30000; ++i) {
    std::string t;
    for (std::size_t n = length(rng); n > 0; --n) t += alphabet[pick(rng)];
    expectSameAsTheParser(t);
  }
  // Plain texts with nesting at the bound and past it.
  expectSameAsTheParser(nested(Support::kMaxJsonDepth));
  Recorder deep;
  EXPECT_FALSE(Support::read_json_events(nested(Support::kMaxJsonDepth + 1), deep).ok());
}

}  // namespace
