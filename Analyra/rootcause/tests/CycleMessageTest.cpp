// The finished-cycle message: rows as 32-bit floats, and every message
// that is not a cycle of the group refused with its reason.
#include "rootcause/CycleMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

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

// The worker's decoder against decodeCycle, the reader of every message:
// the same rows to the last bit, or the same refusal, on good cycles in
// every spelling, each kind of fault, and good messages cut, bent and
// spliced at random.
struct DecoderCase {
  std::string text;
  int channels;
};

std::uint32_t nextRandom(std::uint32_t& s) { return s = s * 1664525u + 1013904223u; }

std::vector<DecoderCase> decoderCases() {
  std::vector<DecoderCase> out;
  std::uint32_t s = 99;
  // Numbers: digits, points, exponents and signs of every length.
  auto number = [&] {
    std::string n;
    if (nextRandom(s) % 3 == 0) n += '-';
    const int whole = static_cast<int>(nextRandom(s) % 21);
    if (whole == 0 || nextRandom(s) % 5 == 0) n += '0';
    for (int i = 0; i < whole; ++i) n += static_cast<char>('0' + (i == 0 ? 1 + nextRandom(s) % 9 : nextRandom(s) % 10));
    if (nextRandom(s) % 2) {
      n += '.';
      const int frac = 1 + static_cast<int>(nextRandom(s) % 26);
      for (int i = 0; i < frac; ++i) n += static_cast<char>('0' + nextRandom(s) % 10);
    }
    if (nextRandom(s) % 3 == 0) {
      n += nextRandom(s) % 2 ? 'e' : 'E';
      const auto sign = nextRandom(s) % 3;
      if (sign) n += sign == 1 ? '+' : '-';
      n += std::to_string(nextRandom(s) % 60);
    }
    return n;
  };
  auto cycle = [&](int rows, int K) {
    std::string t = "{";
    for (int i = 0; i < rows; ++i) {
      t += (i ? ",\"" : "\"") + std::to_string(i) + "\":[";
      for (int k = 0; k < K; ++k) t += (k ? "," : "") + number();
      t += "]";
    }
    return t + "}";
  };
  for (int i = 0; i < 400; ++i) out.push_back({cycle(1 + static_cast<int>(nextRandom(s) % 6), 3), 3});
  const char* fixed[] = {
      R"({"0":[-0,-0.0,0e5,-0E-3]})", R"({"0":[1e-45,1.4e-45,-1e-46,3.4028234e38]})",
      R"({"0":[3.4028235e38,1e39,-1e39,1e-400]})", R"({"0":[123456789012345678,1234567890123456789,12345678901234567890]})",
      R"({"0":[-123456789012345678,-1234567890123456789,-9223372036854775809]})", R"({"0":[18446744073709551616,0.1,7]})",
      R"({"0":[9007199254740993,9007199254740993.0,0.30000000000000004441]})", R"({"0":[1e22,1e23,123e-22]})",
      R"( {"1" : [1 , 2 ,3] ,"0":[4,5,6]} )", "{\"0\":[1,2,3]}\r\n\t", R"({"0":[1,2,3],"1":[4,5]})",
      R"({"0":[1,2,3,4]})", R"({"0":[]})", R"({"0":[1,2,"3"]})", R"({"0":[1,2,null]})", R"({"0":[1,2,[3]]})",
      R"({"0":[1,2,{}]})", R"({"0":{}})", R"({"0":1})", R"({"00":[1,2,3]})", R"({"000":[1,2,3]})",
      R"({"049":[1,2,3]})", R"({"1000":[1,2,3]})", R"({"\u0030":[1,2,3]})", R"({"0":[1,2,3],"0":[1,2,3]})",
      R"({"0":[1,2,3],"2":[1,2,3]})", R"({"0":[01,2,3]})", R"({"0":[1.,2,3]})", R"({"0":[.1,2,3]})",
      R"({"0":[+1,2,3]})", R"({"0":[1,2,3,]})", R"({"0":[1,2,3]})", R"({"0":[1,2,3]},)", R"({"0":[1,2,3]}})",
      R"({"0":[1,2,3]} x)", R"([{"0":[1,2,3]}])", "", "   ", "{", "{\"0\":[1,2,3]", "{\"0\":[1,2,3]}\x80",
      "{\"0\":[1,2,3],\"a\xc3\xa9\":[1,2,3]}", R"({"0":[1,2,3],"1":[1,2,"\u00e9"]})",
  };
  for (const char* f : fixed) out.push_back({f, 3});
  for (int K : {-1, 0, 1, 51}) out.push_back({R"({"0":[]})", K});
  std::string wide = "{\"0\":[";
  for (int k = 0; k < 51; ++k) wide += k ? ",1" : "1";
  out.push_back({wide + "]}", 51});
  std::string fifty = "{", fiftyOne;
  for (int i = 0; i < 50; ++i) fifty += (i ? ",\"" : "\"") + std::to_string(49 - i) + "\":[1,2,3]";
  fiftyOne = fifty + ",\"50\":[1,2,3]}";
  out.push_back({fifty + "}", 3});
  out.push_back({fiftyOne, 3});
  out.push_back({std::string(kMaxCycleMessageBytes + 1, ' '), 3});
  // Good messages cut, with a byte changed, removed or put in.
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \t\nxa\\u";
  for (int i = 0; i < 3000; ++i) {
    std::string t = cycle(1 + static_cast<int>(nextRandom(s) % 3), 2);
    const std::size_t at = nextRandom(s) % t.size();
    switch (nextRandom(s) % 4) {
      case 0: t.resize(at); break;
      case 1: t[at] = alphabet[nextRandom(s) % alphabet.size()]; break;
      case 2: t.erase(at, 1); break;
      default: t.insert(at, 1, alphabet[nextRandom(s) % alphabet.size()]); break;
    }
    out.push_back({t, 2});
  }
  return out;
}

std::string bitsOf(float v) {
  std::uint32_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(b));
  return buf;
}

TEST(CycleDecoder, TheRowsAndRefusalsOfTheReaderToTheLastBit) {
  CycleDecoder decoder;  // one for all, as the worker keeps it
  std::size_t good = 0;
  for (const DecoderCase& c : decoderCases()) {
    const auto want = decodeCycle(c.text, c.channels);
    const auto got = decoder.decode(c.text, c.channels);
    ASSERT_EQ(got.ok(), want.ok()) << c.text << (want.ok() ? "" : ": " + want.error().text);
    if (!want.ok()) {
      EXPECT_EQ(got.error().text, want.error().text) << c.text;
      EXPECT_EQ(decoder.rows(), 0u) << c.text;
      continue;
    }
    ++good;
    ASSERT_EQ(decoder.rows(), want.value().size()) << c.text;
    for (std::size_t i = 0; i < decoder.rows(); ++i) {
      const auto& row = want.value()[i];
      ASSERT_EQ(decoder.row(i).size(), row.size()) << c.text;
      for (std::size_t k = 0; k < row.size(); ++k)
        ASSERT_EQ(bitsOf(decoder.row(i)[k]), bitsOf(row[k])) << c.text << " row " << i << " value " << k;
    }
  }
  EXPECT_GT(good, 300u);  // the cases reach the good messages, not only refusals
}

TEST(CycleMessage, CheckCycleBounds) {
  EXPECT_FALSE(checkCycle({}, 1).ok());
  EXPECT_TRUE(checkCycle(CycleRows(50, std::vector<float>(3)), 3).ok());
  EXPECT_FALSE(checkCycle(CycleRows(51, std::vector<float>(3)), 3).ok());
  EXPECT_FALSE(checkCycle({{1, 2, 3}, {1, 2}}, 3).ok());
}

}  // namespace
