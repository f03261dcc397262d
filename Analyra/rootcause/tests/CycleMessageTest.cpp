// The finished-cycle message: rows as 32-bit floats, and every message
// that is not a cycle of the group refused with its reason.
#include "rootcause/CycleMessage.h"

#include <gtest/gtest.h>

namespace {

using namespace Analyra::rootcause;

TEST(CycleMessage, RowsInKeyOrderAsSinglePrecision) {
  auto rows = decodeCycle(R"({"0":[1,2],"1":[3,4]})", 2);
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  EXPECT_EQ(rows.value(), (CycleRows{{1.0f, 2.0f}, {3.0f, 4.0f}}));
  // Keys in text order, as the feature shaping sends them; 0.1 is the
  // float nearest to it, not the double.
  std::string text = "{";
  for (int i : {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9}) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[0.1]";
  auto twelve = decodeCycle(text + "}", 1);
  ASSERT_TRUE(twelve.ok()) << twelve.error().text;
  ASSERT_EQ(twelve.value().size(), 12u);
  EXPECT_EQ(twelve.value()[11][0], 0.1f);
  EXPECT_TRUE(decodeCycle(R"({"0":[3.4028234e38,-1e-50]})", 2).ok());
}

TEST(CycleMessage, MessagesThatAreNoCycleOfTheGroup) {
  std::string fifty_one = "{";
  for (int i = 0; i <= 50; ++i) fifty_one += (i ? ",\"" : "\"") + std::to_string(i) + "\":[1]";
  fifty_one += "}";
  std::string deep(600, '[');
  const char* cases[] = {
      "xxx",                         // the watcher's wake-up
      "",
      "[[1,2]]",
      "{}",                          // no row
      R"({"1":[1,2]})",              // keys not from "0"
      R"({"0":[1,2],"2":[3,4]})",    // a gap
      R"({"0":[1,2],"01":[3,4]})",   // a second spelling
      R"({"0":[1,2],"0":[3,4]})",    // a repeated key: one row would be lost
      R"({"0":[1,2],"1":[3,4],"1":[3,4]})",
      R"({"0":[1,2],"50":[3,4]})",   // beyond the rows a cycle holds
      R"({"0":{"a":1}})",
      R"({"0":[1,2]} [)",             // good rows, then no JSON
      R"({"0":[1,2],"a":[3,4]})",
      R"({"0":[1,2],"-1":[3,4]})",
      R"({"0":[1,2],"1":[3]})",      // a row short of the channels
      R"({"0":[1,2,3]})",            // a row longer
      R"({"0":null})",
      R"({"0":[1,"2"]})",
      R"({"0":[1,true]})",
      R"({"0":[1,[2]]})",
      R"({"0":[1,1e39]})",           // beyond single precision
      R"({"0":[1,-3.5e38]})",
      R"({"0":[1,1e400]})",
  };
  for (const char* c : cases) EXPECT_FALSE(decodeCycle(c, 2).ok()) << c;
  EXPECT_FALSE(decodeCycle(fifty_one, 1).ok());
  EXPECT_FALSE(decodeCycle(deep, 1).ok());
  EXPECT_FALSE(decodeCycle(std::string(kMaxCycleMessageBytes + 1, ' '), 1).ok());
  auto st = decodeCycle(R"({"0":[1,2],"1":[3]})", 2);
  EXPECT_EQ(st.error().text, "row 1 has 1 values for 2 channels");
}

// What a refusal names: the reader's error before anything the rows hold,
// the row count before the keys, a repeated key as a gap, then the first
// fault in text order.
TEST(CycleMessage, RefusalsNameTheFirstFault) {
  std::string fifty_one_bad = "{";
  for (int i = 0; i <= 50; ++i) fifty_one_bad += (i ? ",\"" : "\"") + std::to_string(i) + "\":[\"x\"]";
  fifty_one_bad += "}";
  struct Case {
    const char* text;
    const char* error;
  } const cases[] = {
      {R"({"a":[1,2]} x)", "not JSON: not valid JSON (at byte 13)"},
      {R"([[1,2]])", "not a JSON object"},
      {R"({})", "a cycle of no rows"},
      {R"({"0":[1,2],"0":[3,4]})", "the keys are not exactly \"0\" to \"n-1\""},
      {R"({"0":[1,2],"2":[3,4]})", "the keys are not exactly \"0\" to \"n-1\""},
      {R"({"1":null,"0":[1,"2"]})", "row 1 is not a list of numbers"},
      {R"({"0":[1,"2"],"1":null})", "row 0 holds a value that is not a finite 32-bit number"},
      {R"({"0":[1,2,3,4,5],"1":[1]})", "row 0 has 5 values for 2 channels"},
      {R"({"0":[1,1e400]})", "not JSON: number out of range at byte 13"},
  };
  for (const Case& c : cases) {
    auto r = decodeCycle(c.text, 2);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
  EXPECT_EQ(decodeCycle(fifty_one_bad, 1).error().text, "a cycle of 51 rows, more than 50");
  EXPECT_EQ(decodeCycle(std::string(600, '['), 1).error().text, "not JSON: JSON nested deeper than 512 levels");
  EXPECT_EQ(decodeCycle(R"({"0":[]})", -1).error().text, "row 0 has 0 values for -1 channels");
}

TEST(CycleMessage, CheckCycleBounds) {
  EXPECT_FALSE(checkCycle({}, 1).ok());
  EXPECT_TRUE(checkCycle(CycleRows(50, std::vector<float>(3)), 3).ok());
  EXPECT_FALSE(checkCycle(CycleRows(51, std::vector<float>(3)), 3).ok());
  EXPECT_FALSE(checkCycle({{1, 2, 3}, {1, 2}}, 3).ok());
}

}  // namespace
