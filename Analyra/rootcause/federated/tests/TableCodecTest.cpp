// The wire form of float tables: shortest float32 texts, zlib level 7 and
// padded base64, reversed step by step, each step's failure an empty table
// for the caller.
#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <cmath>
#include <limits>

#include "Support_Core/Base64.h"
#include "rootcause/federated/TableCodec.h"

namespace {

using namespace Analyra::federated;

TEST(TableCodec, GoldenOfAGivenTable) {
  // Made with the system's zlib (1.2.13) at level 7: the service reads it.
  const FloatTable table{{1.5f, 2.0f}, {3.0f, 4.0f}};
  // Whole numbers are written without a decimal point, which changes the bytes that are
  // compressed. The fixed texts catch a change made to encoder and decoder alike, which a round
  // trip would miss.
  EXPECT_EQ(tableJson(table).value(), "[[1.5,2],[3,4]]");
  EXPECT_EQ(encodeTable(table).value(), "eNqLjjbUM9UxitWJNtYxiY0FAB5kA9o=");
  EXPECT_EQ(decodeTable("eNqLjjbUM9UxitWJNtYxiY0FAB5kA9o=").value(), table);
}

TEST(TableCodec, ShortestFloat32TextsRoundTripValueForValue) {
  // Negative zero keeps its sign, the exponent has two digits, and an empty row stays a row.
  EXPECT_EQ(tableJson({{2.0f, 0.1f, -0.0f, 1e-7f}, {}}).value(), "[[2,0.1,-0,1e-07],[]]");
  // Rows of unequal length with values at the edges of float: the smallest denormal, magnitudes
  // near the maximum, and 16777217, which float cannot hold and rounds to 16777216 before it is
  // encoded.
  const FloatTable table{{0.1f, 1.0f / 3.0f, -2.5e-38f, std::numeric_limits<float>::denorm_min()},
                         {3.0e38f, -3.0e38f, 123456.789f},
                         {16777217.0f, 1e-45f, 7.0f}};
  auto coded = encodeTable(table);
  ASSERT_TRUE(coded) << coded.error().text;
  auto back = decodeTable(coded.value());
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back.value().size(), table.size());
  for (std::size_t r = 0; r < table.size(); ++r) {
    ASSERT_EQ(back.value()[r].size(), table[r].size());
    for (std::size_t k = 0; k < table[r].size(); ++k) {
      // Bits are compared because == takes 0 and -0 for equal.
      EXPECT_EQ(std::bit_cast<uint32_t>(back.value()[r][k]), std::bit_cast<uint32_t>(table[r][k])) << r << "," << k;
    }
  }
  // JSON has no form for these, and one such value refuses the whole table, the sound 1.0
  // included.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity()})
    EXPECT_FALSE(encodeTable({{1.0f, bad}})) << bad;
}

TEST(TableCodec, EachDecodingStepRefusesWhatIsNotItsForm) {
  const std::string stream = compress("[[1,2]]").value();
  std::string bomb(2u * 1024u * 1024u, ' ');
  bomb.front() = '[';
  // The cases fail at later and later steps. The cut takes three of the four checksum bytes that
  // end a zlib stream, so the data itself is complete. 1e39 is a sound JSON number but lies above
  // the float maximum of about 3.4e38.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not base64", "eNq*"},
      {"not zlib", Support::encode_base64("[[1,2]]")},
      {"a cut stream", Support::encode_base64(stream.substr(0, stream.size() - 3))},
      {"bytes after the stream", Support::encode_base64(stream + "x")},
      {"inflates beyond the bound", Support::encode_base64(compress(bomb).value())},
      {"not a table", Support::encode_base64(compress("{\"a\":1}").value())},
      {"a value beyond float", Support::encode_base64(compress("[[1e39]]").value())},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeTable(c.text)) << c.name;
  // The bound is inclusive: 100 bytes pass a limit of 100 and 101 do not.
  EXPECT_EQ(decompress(compress(std::string(100, 'a')).value(), 100).value(), std::string(100, 'a'));
  EXPECT_FALSE(decompress(compress(std::string(101, 'a')).value(), 100));
  // Level 7 without dictionary: the zlib header says so (FLEVEL 3, no FDICT).
  EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
  // The cast matters where char is signed, as 0xda would otherwise compare as a negative number.
  EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0xda);
}

}  // namespace
