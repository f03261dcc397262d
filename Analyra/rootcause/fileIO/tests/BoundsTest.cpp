// The band around a type's signature and the DTW z-score matrix.
#include <gtest/gtest.h>

#include <sstream>

#include "rootcause/fileIO/Bounds.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::fileIO;

// Checks the text produced by two calculations: the band written to a stream, and the z-scores
// written as comparison.csv into the type folders of a temporary store. Output is compared
// character by character, so the number of decimals and the line order count as well as the
// values.
TEST(Bounds, CalculateBound) {
  struct Case {
    float q;
    const char* out;
  } cases[] = {{1.0f, "1.800000,2.800000\n0.200000,1.200000\n"}, {0.0f, "1.500000,2.500000\n0.500000,1.500000\n"}};
  // With mean 0.5 and deviation 0.1 the expected half-width is 0.5 + 3 * q * 0.1, so 0.8 at q 1
  // and 0.5 at q 0. The upper line comes first.
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(CalculateBound(out, {{1, 2}}, {{0.5f, 0.1f}}, 1, c.q).ok());
    EXPECT_EQ(out.str(), c.out) << c.q;
  }
  std::ostringstream out;
  EXPECT_FALSE(CalculateBound(out, {{1, 2}}, {{0.5f, 0.1f}}, 2, 1).ok());
}

Packet type(const char* id, FloatTable sig, FloatTable stats, const char* q) {
  return {{"ID", id}, {"Signature", sig}, {"Stats", stats}, {"statsCoeff", q}};
}

TEST(Bounds, ComparisonMatrix) {
  TestSupport::TempDir dir{"rcbounds"};
  dir.write("data/roots/3/types/Normal/meta.csv", "x\n");
  dir.write("data/roots/3/types/1/meta.csv", "x\n");
  struct Case {
    const char* name;
    FloatTable normalStats;
    const char* normalQ;
    const char* normalOut;
  } cases[] = {
      {"both q 1", {{1, 0.5f}}, "1.0", "12.00\n"},
      {"Normal q 2", {{1, 0.5f}}, "2.0", "5.00\n"},
      {"sd 0", {{1, 0}}, "1.0", "600000.00\n"},
  };
  // The signatures 0,0 and 3,4 lie 7 apart, and q scales mean and deviation alike: (7 - 1) / 0.5
  // is 12, (7 - 2) / 1 is 5. With deviation 0 the 6 is divided by 0.00001.
  for (const auto& c : cases) {
    PacketList list{type("0", {{0, 0}}, c.normalStats, c.normalQ), type("1", {{3, 4}}, {{2, 1}}, "1.0")};
    ASSERT_TRUE(CreateDTWZScoreMatrix(dir.path(), list, "3").ok()) << c.name;
    EXPECT_EQ(dir.read("data/roots/3/types/Normal/comparison.csv"), c.normalOut) << c.name;  // replaced each run
    EXPECT_EQ(dir.read("data/roots/3/types/1/comparison.csv"), "5.00\n") << c.name;
  }
  PacketList missing{type("0", {{0}}, {{1, 1}}, "1.0"), type("7", {{0}}, {{1, 1}}, "1.0")};
  EXPECT_FALSE(CreateDTWZScoreMatrix(dir.path(), missing, "3").ok());
  PacketList badCoeff{type("0", {{0}}, {{1, 1}}, "x"), type("1", {{0}}, {{1, 1}}, "1.0")};
  EXPECT_FALSE(CreateDTWZScoreMatrix(dir.path(), badCoeff, "3").ok());
}

}  // namespace
