// The store of newly clustered types (status 4) against a cloud that lists
// the group's types, on the real signature library: the trim to the
// cluster limit, a post the cloud refuses, Tessary mode and cloud records
// that may not enter the model.
#include "rootcause/ClusterMerge.h"

#include <gtest/gtest.h>

#include <sstream>

#include "CloudScript.h"
#include "EngineFixtures.h"
#include "HostileStats.h"
#include "rootcause/CloudSync.h"
#include "rootcause/fileIO/Listing.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
using namespace std::chrono_literals;
namespace Sig = Analyra::Signature;

class ClusterMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    output.emplace_back(7, true);
    wireContext(context, dir.path(), output, cloud, stamp, clock, console);
    env.engine = &context;
    fs::create_directories(fileIO::typesDir(dir.path(), 7));
    fs::create_directories(fileIO::wavesDir(dir.path(), 7));
  }

  // Group 7 of one channel: Normal, `verified` types 1.. at 10, 20, ...,
  // and nine stored unknown waves at `level`, so that the next cycle at
  // `level` clusters them into one new type.
  PreparedGroup group(int clusterLimit, int verified, float level) {
    auto g = inferenceGroup(7, 1, clusterLimit);
    putType(g, 0, 0.0f, 20, "0", "0");
    for (int t = 1; t <= verified; ++t) putType(g, t, 10.0f * static_cast<float>(t), 20, std::to_string(t));
    auto& a = g.state.arrays;
    for (int w = 0; w < 9; ++w) {
      for (int k = 0; k < 5; ++k) a.waves[Sig::waveOffset(0, w) + static_cast<std::size_t>(k)] = level;
      a.wavesInfo[static_cast<std::size_t>(w)] = 5;
    }
    a.length[Sig::E_RC_WAVEINFO_LEN] = 9;
    return g;
  }
  void cycle(PreparedGroup& g, float level) {
    for (int i = 0; i < 5; ++i) {
      const std::vector<float> r{level};
      cTaskWrapper2(r, i == 4, g, dataCounter, trainCounter, env);
    }
  }

  static std::vector<std::string> ids(const PreparedGroup& g) {
    std::vector<std::string> out;
    for (const auto& row : g.state.metaExternal) out.push_back(row[fileIO::kMetaID]);
    return out;
  }
  static std::vector<std::string> ids(const fileIO::PacketList& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) out.push_back(fileIO::InterToString(p["ID"]));
    return out;
  }
  std::vector<std::string> folders() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fileIO::typesDir(dir.path(), 7)))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string file(const std::string& relative) const { return readFile(dir.path() / "data/roots/7" / relative); }

  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  CloudScript cloud;
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
  AnalysisEnv env;
  int dataCounter = 0, trainCounter = 0;
};

TEST_F(ClusterMerge, SixTypesForALimitOfFiveLoseTheNewCloudTypesFirst) {
  auto g = group(5, 3, 90.0f);
  cloud.list({cloudType(1, 20, 10.0f), cloudType(2, 20, 20.0f), cloudType(3, 20, 30.0f), cloudType(7, 20, 70.0f),
              cloudType(8, 20, 80.0f)});
  cycle(g, 90.0f);
  // 1, 2, 3, the new type and the cloud's 7 and 8 after the merge; the
  // cloud's new ones go. (The new type is numbered past every ID in use,
  // its own first number 9 included.)
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2", "3", "10"}));
  EXPECT_EQ(g.state.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 5);
  EXPECT_EQ(signatureOf(g, 4), std::vector<float>(5, 90.0f));
  EXPECT_EQ(folders(), (std::vector<std::string>{"1", "10", "2", "3", "Normal"}));
  const auto posted = cloud.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(ids(posted[0]), (std::vector<std::string>{"7", "8", "10"}));
}

TEST_F(ClusterMerge, ATypeWhosePostFailedStaysUnverifiedAndIsNotDeletedLater) {
  auto g = group(5, 1, 90.0f);
  cloud.list({cloudType(1, 20, 10.0f)});
  cloud.answerPost(500);
  cycle(g, 90.0f);
  ASSERT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(cloud.posted().size(), 1u);
  EXPECT_EQ(g.state.metaExternal[2][fileIO::kMetaCloudVerified], "0");
  EXPECT_EQ(file("types/2/meta.csv"), "2,10,Type 2,,0,0,1.0\n");

  // The cloud does not list it: it is not one the cloud dropped.
  clock.advance(600s);
  cloud.list({cloudType(1, 20, 10.0f)});
  syncGroupModel(g, context);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(signatureOf(g, 2), std::vector<float>(5, 90.0f));
  EXPECT_EQ(folders(), (std::vector<std::string>{"1", "2", "Normal"}));
}

TEST_F(ClusterMerge, ATypeTheCloudTookUnderAnotherIDStaysUnverifiedAndIsNotDeletedLater) {
  // The post of the new type 2 was refused, and the re-send merged it into
  // the cloud's type 7 and was taken: type 2 itself is not the cloud's.
  auto g = group(5, 1, 90.0f);
  cloud.list({cloudType(1, 20, 10.0f)});
  cloud.answerPost(200, std::vector<int64_t>{7});
  cycle(g, 90.0f);
  ASSERT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(cloud.posted().size(), 1u);
  EXPECT_EQ(ids(cloud.posted()[0]), (std::vector<std::string>{"2"}));
  EXPECT_EQ(g.state.metaExternal[2][fileIO::kMetaCloudVerified], "0");
  EXPECT_EQ(file("types/2/meta.csv"), "2,10,Type 2,,0,0,1.0\n");

  // The cloud now lists its 7, which is adopted; type 2 is not one it dropped.
  clock.advance(600s);
  cloud.list({cloudType(1, 20, 10.0f), cloudType(7, 20, 70.0f)});
  syncGroupModel(g, context);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2", "7"}));
  EXPECT_EQ(signatureOf(g, 2), std::vector<float>(5, 90.0f));
  EXPECT_EQ(folders(), (std::vector<std::string>{"1", "2", "7", "Normal"}));
}

TEST_F(ClusterMerge, TessaryModeStoresTheMergeAndPostsNothing) {
  context.run.TESSARY = true;
  auto g = group(5, 1, 90.0f);
  cloud.list({cloudType(1, 20, 10.0f)});
  cycle(g, 90.0f);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(cloud.posted().empty());
  EXPECT_EQ(file("types/2/meta.csv"), "2,10,Type 2,,0,0,1.0\n");
  EXPECT_EQ(file("types/2/signature.csv"), "90.0000,90.0000,90.0000,90.0000,90.0000\n");
}

TEST_F(ClusterMerge, CloudRecordsThatMayNotEnterTheModelAreNotMergedButStillListed) {
  auto g = group(5, 1, 90.0f);
  auto wrongRows = cloudType(1, 20, 10.0f, 5, 2);  // two channels for a group of one
  auto notANumber = cloudType(4, 20, 40.0f);
  notANumber["statsCoeff"] = "x";
  auto noDistance = cloudType(6, 20, 60.0f);
  noDistance["Stats"] = nlohmann::json::parse("[[1e30, -1]]");
  cloud.list({wrongRows, notANumber, noDistance});
  cycle(g, 90.0f);
  // Type 1 stays (its record is listed), the new type takes an ID past 6,
  // and no record enters the model.
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "7"}));
  EXPECT_EQ(signatureOf(g, 1), std::vector<float>(5, 10.0f));
  EXPECT_EQ(signatureOf(g, 2), std::vector<float>(5, 90.0f));
  EXPECT_EQ(folders(), (std::vector<std::string>{"1", "7", "Normal"}));
  const auto posted = cloud.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(ids(posted[0]), (std::vector<std::string>{"7"}));

  // Sound, the cloud's type 6 at the new type's level would take it in.
  for (const auto& h : RootCauseTest::kHostileStats) {
    fs::remove_all(fileIO::typesDir(dir.path(), 7));
    fs::create_directories(fileIO::typesDir(dir.path(), 7));
    auto fresh = group(5, 0, 90.0f);
    auto close = cloudType(6, 20, 90.0f);
    close["Stats"] = nlohmann::json::array({{h.mean, h.deviation}});
    cloud.list({close});
    cycle(fresh, 90.0f);
    EXPECT_EQ(ids(fresh), (std::vector<std::string>{"0", "7"})) << h.name;
    const float mean = fresh.state.arrays.stats[Sig::statsOffset(1, 0, 1)];
    const float deviation = fresh.state.arrays.stats[Sig::statsOffset(1, 0, 1) + 1];
    EXPECT_TRUE(mean >= 0.0f && mean < 1.0f && deviation >= 0.0f && deviation < 1.0f)
        << h.name << ": " << mean << ", " << deviation;
    EXPECT_EQ(folders(), (std::vector<std::string>{"7", "Normal"})) << h.name;
  }
}

}  // namespace
