// The binder on records of its own (outside namespace Configuration, as a
// program's reader would bind them) and the parse tree it decodes from.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Configuration_Core/JsonBinder.h"

namespace BinderProbe {

// Two fields differing only in case, to pin exact-first and table order.
struct Named {
  std::string Name;
  std::string name;
  std::string Other;
};

// The initial zeros let a test tell a field that was never written from one that was; tests that
// need to see a refused value set another number first.
struct Holder {
  std::int32_t Count = 0;
  double Level = 0;
  std::vector<Named> Items;
  Named Single;
};

// Found by argument-dependent lookup: type_identity<Named> brings in the namespace of Named, so
// the table has to be declared there. The function-local static is built once, on first use.
const Configuration::FieldTable<Named>& json_fields(std::type_identity<Named>) {
  static const Configuration::FieldTable<Named> t = {
      QVX_JSON_FIELD(Named, Name), QVX_JSON_FIELD(Named, name), QVX_JSON_FIELD(Named, Other)};
  return t;
}

// Level is bound under the key level_x, unlike its neighbours, which take the member's name. A
// file that says Level therefore does not reach it.
const Configuration::FieldTable<Holder>& json_fields(std::type_identity<Holder>) {
  static const Configuration::FieldTable<Holder> t = {
      QVX_JSON_FIELD(Holder, Count), Configuration::bind_field<&Holder::Level>("level_x"),
      QVX_JSON_FIELD(Holder, Items), QVX_JSON_FIELD(Holder, Single)};
  return t;
}

}  // namespace BinderProbe

namespace {

using BinderProbe::Holder;
using BinderProbe::Named;

// `name` matches its field exactly, though Name stands earlier in the table. `NAME` matches
// neither exactly, so the first match ignoring case takes it, and that is Name.
TEST(JsonBinder, ExactNameFirstThenFirstFieldIgnoringCase) {
  Named n;
  auto r = Configuration::decode_json(R"({"name":"exact","NAME":"folded","oTHER":"o"})", n);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(n.name, "exact");
  EXPECT_EQ(n.Name, "folded");  // first in table order
  EXPECT_EQ(n.Other, "o");
}

// A value of the wrong kind does not fail the decoding: the result is ok and carries a list of
// problems, which is empty exactly when the value was acceptable. The two numbers just outside the
// 32-bit range are refused, not wrapped or clamped.
TEST(JsonBinder, Int32AcceptsOnlyIntegersInRange) {
  struct Case {
    const char* json;
    bool decodes;
    std::int32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"18446744073709551616", false, 0},
      {"30.0", false, 0},
      {"30.5", false, 0},
      {"3e1", false, 0},
      {"1E2", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
      {"[]", false, 0},
      {"null", true, 7},  // null is no value: the field keeps its 7
  };
  for (const auto& c : cases) {
    Holder h;
    // Starting at 7 separates a refused value, which leaves 7, from one decoded as 0.
    h.Count = 7;
    auto r = Configuration::decode_json(std::string(R"({"Count":)") + c.json + "}", h);
    ASSERT_TRUE(r.ok()) << c.json;
    EXPECT_EQ(h.Count, c.decodes ? c.value : 7) << c.json;
    EXPECT_EQ(r.value().empty(), c.decodes) << c.json;
  }
}

TEST(JsonBinder, NumberFieldTakesAnyJsonNumberUnderItsKey) {
  Holder h;
  ASSERT_TRUE(Configuration::decode_json(R"({"LEVEL_X":3e1})", h).ok());
  EXPECT_EQ(h.Level, 30.0);
  ASSERT_TRUE(Configuration::decode_json(R"({"level_x":-4})", h).ok());
  EXPECT_EQ(h.Level, -4.0);
  ASSERT_TRUE(Configuration::decode_json(R"({"Level":9})", h).ok());  // not its key
  EXPECT_EQ(h.Level, -4.0);
}

// The replaced list has three elements because a bad one keeps its place: the 5 becomes an empty
// Named at index 1, so later elements do not shift. Only that element is reported, with its index
// in the path.
TEST(JsonBinder, ListsReplaceWithFreshElementsObjectsMerge) {
  Holder h;
  h.Items = {Named{"a", "b", "c"}, Named{"d", "e", "f"}};
  h.Single = Named{"keep", "", "old"};
  auto r = Configuration::decode_json(
      R"({"Items":[{"Other":"x"}, 5, {"Name":"y"}], "Single":{"Other":"new"}})", h);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(h.Items.size(), 3u);
  EXPECT_EQ(h.Items[0].Name, "");  // not merged into the old first element
  EXPECT_EQ(h.Items[0].Other, "x");
  EXPECT_EQ(h.Items[1].Other, "");  // wrong element type: a zero element
  EXPECT_EQ(h.Items[2].Name, "y");
  EXPECT_EQ(h.Single.Name, "keep");
  EXPECT_EQ(h.Single.Other, "new");
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_EQ(r.value()[0].path, "Items[1]");
  EXPECT_EQ(r.value()[0].message, "expected object, found integer");
}

// Count goes 1, 2, 3 in text order, with the lower-case key in the middle counting as the same
// one. The second Single adds Other and leaves the Name from the first.
TEST(JsonBinder, LaterOfEqualKeysWinsAndEqualObjectsMerge) {
  Holder h;
  auto r = Configuration::decode_json(
      R"({"Count":1,"count":2,"Single":{"Name":"a"},"Single":{"Other":"b"},"Count":3})", h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(h.Count, 3);
  EXPECT_EQ(h.Single.Name, "a");
  EXPECT_EQ(h.Single.Other, "b");
}

// Parsing ends before anything is written, so Count stays 0 even where a complete \"Count\":5
// comes ahead of the error. A number too large for a double, 1e400, counts as malformed too.
TEST(JsonBinder, MalformedTextDecodesNothingAndQuotesNoContent) {
  const char* texts[] = {R"({"Count":5,"Single":{"Name":"s3cr3t)", R"({"Count":5} x)", "",
                         R"({"Count":1e400})"};
  for (const char* t : texts) {
    Holder h;
    auto r = Configuration::decode_json(t, h);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(h.Count, 0) << t;
    EXPECT_EQ(r.error().text.find("s3cr3t"), std::string::npos) << r.error().text;
  }
  Holder h;
  auto r = Configuration::decode_json("{\n  \"Count\": 5,\n  \"Single\": {\n", h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("line 4"), std::string::npos) << r.error().text;
}

// The lone byte E9 is not valid UTF-8. It becomes the replacement character, the three bytes EF BF
// BD, and the rest of the document decodes as usual.
TEST(JsonBinder, BytesThatAreNotUtf8SpoilOnlyTheirText) {
  Holder h;
  auto r = Configuration::decode_json("{\"Count\":5,\"Single\":{\"Name\":\"caf\xe9\"}}", h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(h.Count, 5);
  EXPECT_EQ(h.Single.Name, "caf\xEF\xBF\xBD");
}

// The depth limit holds even under a key that no field takes, since the whole text is parsed
// first. 100000 open brackets are refused with an error; 100 closed levels pass.
TEST(JsonBinder, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep(100000, '[');
  Holder h;
  auto r = Configuration::decode_json(R"({"Unknown":)" + deep, h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("nesting"), std::string::npos) << r.error().text;
  std::string ok_depth = R"({"Count":4,"Unknown":)" + std::string(100, '[') + std::string(100, ']') + "}";
  ASSERT_TRUE(Configuration::decode_json(ok_depth, h).ok());
  EXPECT_EQ(h.Count, 4);
}

// These texts are well-formed, so the result is ok, but no member can be matched and the 2 stays.
TEST(JsonBinder, TopLevelThatIsNoObjectChangesNothing) {
  for (const char* t : {"[]", "\"x\"", "null", "12"}) {
    Holder h;
    h.Count = 2;
    auto r = Configuration::decode_json(t, h);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(h.Count, 2);
  }
}

}  // namespace
