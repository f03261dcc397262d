// The bounded reader of outside JSON: depth, well-formedness, no throw.
#include "Support_Core/JsonRead.h"

#include <gtest/gtest.h>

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
  bool number_float(number_float_t, const string_t& s) override { return add("f" + s); }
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
  EXPECT_EQ(r.seen, "{ kb [ u1 i-2 f2.5 sx ] ka null kb true } ");  // repeated keys are seen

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
}

}  // namespace
