// Loading a stored group model into the signature library's arrays, and
// the refusals of models beyond the limits.
#include <gtest/gtest.h>

#include "rootcause/fileIO/GroupModel.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::fileIO;
namespace Sig = Analyra::Signature;

std::string rows(int count, int width, float base) {
  std::string out;
  for (int r = 0; r < count; ++r) {
    for (int k = 0; k < width; ++k) {
      if (k) out += ",";
      out += format4(base + r + k * 0.5f);
    }
    out += "\n";
  }
  return out;
}

struct GroupModelFixture : ::testing::Test {
  TestSupport::TempDir dir{"rcmodel"};
  const std::vector<int32_t> channels{2, 5, 8, 9};
  void writeType(const std::string& folder, const std::string& id, int sigRows, int width, int statsRows = 4,
                 int statsWidth = 2) {
    const std::string base = "data/roots/6/types/" + folder + "/";
    dir.write(base + "signature.csv", rows(sigRows, width, std::stof(id == "0" ? "0" : id)));
    dir.write(base + "stats.csv", rows(statsRows, statsWidth, 0.25f));
    dir.write(base + "meta.csv", id + ",3,Name " + id + ",,1,0,1.0\n");
  }
  void SetUp() override {
    dir.write("data/roots/6/waves/.keep", "");
    writeType("Normal", "0", 4, 10);
    writeType("4", "4", 4, 12);
    writeType("11", "11", 4, 8);
  }
};

TEST_F(GroupModelFixture, ThreeTypesOfFourChannelsWithoutWaves) {
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  const auto& a = m.value().arrays;
  EXPECT_EQ(m.value().numSigs, 3);
  EXPECT_EQ(a.signatureInfo, (std::vector<int32_t>{10, 12, 8, 0, 0}));
  EXPECT_EQ(a.meta, (std::vector<int32_t>{3, 3, 3, 0, 0}));
  EXPECT_EQ(a.length[0], 0);
  EXPECT_EQ(a.length[1], 3);
  EXPECT_EQ(a.signature[Sig::sigOffset(2, 3, 4) + 1], 14.5f);  // type 11, channel 3, value 1
  EXPECT_EQ(a.signature[Sig::sigOffset(2, 3, 4) + 8], 0.0f);
  EXPECT_EQ(a.stats[Sig::statsOffset(1, 2, 4) + 1], 2.75f);
  EXPECT_EQ(m.value().metaE[2][0], "11");
  EXPECT_EQ(a.wavesInfo, std::vector<int32_t>(20, 0));
}

TEST_F(GroupModelFixture, WavesOfTheFirstChannelSetTheLengths) {
  dir.write("data/roots/6/waves/1Data.csv", "1,2,3\n4,5\n");
  dir.write("data/roots/6/waves/2Data.csv", "7,8,9\n6,6\n");
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  const auto& a = m.value().arrays;
  EXPECT_EQ(a.length[0], 2);
  EXPECT_EQ(a.wavesInfo[0], 3);
  EXPECT_EQ(a.wavesInfo[1], 2);
  EXPECT_EQ(a.waves[Sig::waveOffset(1, 1) + 1], 6.0f);
}

TEST_F(GroupModelFixture, RefusesModelsBeyondTheLimits) {
  struct Case {
    const char* name;
    void (*spoil)(GroupModelFixture&);
    int clusterLimit;
    const char* inMessage;
  } cases[] = {
      {"more types than the limit", [](GroupModelFixture&) {}, 2, "cluster limit"},
      {"signature row of 31", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 31); }, 5, "4/signature.csv"},
      {"channels changed", [](GroupModelFixture& f) { f.writeType("11", "11", 3, 8); }, 5, "trained again"},
      {"stats rows of 3", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 8, 4, 3); }, 5, "4/stats.csv"},
      {"stats of other channels", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 8, 5); }, 5, "trained again"},
      {"21 waves", [](GroupModelFixture& f) { f.dir.write("data/roots/6/waves/3Data.csv", rows(21, 3, 0)); }, 5,
       "3Data.csv"},
      {"wave of 31", [](GroupModelFixture& f) { f.dir.write("data/roots/6/waves/1Data.csv", rows(1, 31, 0)); }, 5,
       "1Data.csv"},
      {"not a number", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/stats.csv", "a,b\n"); }, 5,
       "4/stats.csv"},
      {"meta without a row", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/meta.csv", ""); }, 5,
       "meta row"},
  };
  for (const auto& c : cases) {
    SetUp();
    std::filesystem::remove_all(dir.path() / "data/roots/6/waves");
    dir.write("data/roots/6/waves/.keep", "");
    c.spoil(*this);
    auto m = loadGroupModel(dir.path(), 6, channels, c.clusterLimit);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().text.find(c.inMessage), std::string::npos) << c.name << ": " << m.error().text;
    EXPECT_NE(m.error().text.find("group 6"), std::string::npos) << c.name;
  }
}

}  // namespace
