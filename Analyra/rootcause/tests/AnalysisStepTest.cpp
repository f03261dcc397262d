// The analysis step on the real signature library with crafted arrays:
// the end of training, the classification in the group's record, the
// saves of each status in and out of Tessary mode, the store of clustered
// types and the trim to the cluster limit.
#include "rootcause/AnalysisStep.h"

#include <gtest/gtest.h>

#include <sstream>

#include "EngineFixtures.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/fileIO/PacketValues.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "rootcause/fileIO/Writers.h"
#include "rootcause/signature/RootCause.h"
#include "support/ManualClock.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
namespace Sig = Analyra::Signature;
namespace fileIO = Analyra::fileIO;

class AnalysisStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Group 7 takes position 0 of the list, which is the rcGroupIndex that group() sets and the
    // output[0] that the tests read.
    output.emplace_back(7, true);
    wireContext(context, dir.path(), output, cloud, stamp, clock, console);
    env.engine = &context;
    fs::create_directories(dir.path() / "data/roots/7/types");
    fs::create_directories(dir.path() / "data/roots/7/waves");
  }

  // Group 7 of one channel and cycles of 5 rows.
  PreparedGroup group(int clusterLimit = 5, int split = 5) {
    PreparedGroup g;
    g.CLUSTER_LIMIT = clusterLimit;
    // The arrays and the library state below are sized with the same clusterLimit, so a test that
    // changes the limit must pass it through group() and not patch one of them.
    g.state.arrays = Sig::makeRootCauseLocal(1, clusterLimit);
    g.state.numChannels = 1;
    g.state.RCGroupID = 7;
    g.state.rcGroupIndex = 0;
    g.state.channelList = {1};
    g.rcVariable = Sig::getRootCausePoint();
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function and
    // this one returns the group.
    EXPECT_EQ(Sig::initRootCause(1, split, clusterLimit, 1000, kRootCauseLevel, *g.rcVariable), 0);
    return g;
  }

  // Fills one slot in all the parallel places that describe a type. The meta row is appended and
  // not placed at index t, so call this for t = 0, 1, 2 in order and once for each slot, or rows
  // and slots no longer match.
  static void setType(PreparedGroup& g, int t, float level, int waveCount, const std::string& meta) {
    auto& a = g.state.arrays;
    for (int k = 0; k < 5; ++k) a.signature[Sig::sigOffset(t, 0, 1) + static_cast<std::size_t>(k)] = level;
    a.signatureInfo[static_cast<std::size_t>(t)] = 5;
    a.stats[Sig::statsOffset(t, 0, 1)] = 1.0f;
    a.stats[Sig::statsOffset(t, 0, 1) + 1] = 0.5f;
    a.meta[static_cast<std::size_t>(t)] = waveCount;
    // The count only grows: setting slot 2 gives 3, and a later call for a lower slot would leave
    // it at 3.
    a.length[Sig::E_RC_SINGATUREINFO_LEN] = std::max(a.length[Sig::E_RC_SINGATUREINFO_LEN], t + 1);
    std::vector<std::string> row;
    std::stringstream ss(meta);
    // getline yields the empty steps field in "0,20,Normal,,0,0,1.0" but drops an empty field at
    // the very end, which is why short rows are padded to seven columns afterwards.
    for (std::string f; std::getline(ss, f, ',');) row.push_back(f);
    while (row.size() < 7) row.push_back("");
    g.state.metaExternal.push_back(row);
    g.state.numSigs = a.length[Sig::E_RC_SINGATUREINFO_LEN];
  }

  // The rows of one cycle of five equal values; the last row's result.
  bool cycle(PreparedGroup& g, float value, int rows = 5) {
    // Only the last row carries the end flag, and only its result is returned; the results of the
    // earlier rows are overwritten. With rows = 1 the single row is already flagged as the end.
    bool done = false;
    for (int i = 0; i < rows; ++i) {
      const std::vector<float> row{value};
      done = cTaskWrapper2(row, i + 1 == rows, g, dataCounter, trainCounter, env);
    }
    return done;
  }

  std::string file(const std::string& relative) const { return readFile(dir.path() / "data/roots/7" / relative); }
  bool exists(const std::string& relative) const { return fs::exists(dir.path() / "data/roots/7" / relative); }

  TestSupport::TempDir dir;
  TestSupport::ManualClock clock;
  DisabledCloud cloud;
  // Built from the manual clock, so the clock must be declared before it; advancing the clock is
  // what makes the stamp due.
  CloudStamp stamp{clock};
  Analyra::OutputList output;
  std::ostringstream console;
  EngineContext context;
  AnalysisEnv env;
  int dataCounter = 0, trainCounter = 0;
};

TEST_F(AnalysisStep, TrainingEndsWithTheTwentiethPeriodAndSavesNormal) {
  TestSupport::RedisServer redis;
  // The training counter is read back from this server below, so the client has to be connected
  // before the first row.
  env.r = SafeRedis::RedisClient(redis.address());
  context.train = true;
  context.run.TESSARY = true;  // the Normal type is saved in Tessary mode too
  auto g = group(5, 2);
  // 19 periods of 2 rows: the last one ends with status 1 and a count of 19.
  for (int p = 0; p < 19; ++p) EXPECT_FALSE(cycle(g, static_cast<float>(p % 3), 2)) << p;
  EXPECT_EQ(g.state.arrays.meta[0], 19);
  EXPECT_FALSE(exists("types/Normal"));
  // 19 periods of 2 rows make 38 rows. The stored value is one less, since it is the zero-based
  // index of the last row, and after 20 periods it is 39.
  EXPECT_EQ(trainCounter, 38);
  EXPECT_EQ(redis.command({"GET", "rcTrainCounter"}), "37");
  // The twentieth period is fed row by row. Its first row has the end flag set and still does not
  // finish the training: the period is full only with the second row, as the split is 2.
  EXPECT_FALSE(cycle(g, 1.0f, 1));
  EXPECT_TRUE(cycle(g, 2.0f, 1));
  EXPECT_EQ(g.state.arrays.meta[0], 20);
  EXPECT_EQ(file("types/Normal/meta.csv"), "0,20,Normal,,0,0,1.0\n");
  const std::string sig = file("types/Normal/signature.csv");
  // One comma means two values, the split of 2 rows for the single channel.
  EXPECT_EQ(std::count(sig.begin(), sig.end(), ','), 1) << sig;
  EXPECT_TRUE(exists("types/Normal/stats.csv"));
  EXPECT_EQ(redis.command({"GET", "rcTrainCounter"}), "39");
}

TEST_F(AnalysisStep, ClassificationsReachTheRecordWithTheirMetaRow) {
  auto g = group();
  setType(g, 0, 0.0f, 20, "0,20,Normal,,0,0,1.0");
  setType(g, 1, 50.0f, 20, "1,20,Type 1,,1,0,1.0");
  // The fifth column is the cloud's confirmation and the sixth the ignore flag, so this type is
  // reported with IsIgnored 1. Its level of 9 equals the cycle played below, while the other two
  // types lie at 0 and 50.
  setType(g, 2, 9.0f, 20, "2,20,Pump blocked,Clean the filter,1,1,1.0");
  context.run.TESSARY = true;
  EXPECT_FALSE(cycle(g, 9.0f));
  // This is a copy of the record, so it has to be read again after the next cycle.
  auto rc = output[0].root_cause();
  EXPECT_EQ(rc.Classification, "Pump blocked");
  EXPECT_EQ(rc.TroubleshootingSeps, "Clean the filter");
  EXPECT_EQ(rc.IsIgnored, 1);
  EXPECT_GT(rc.Confidence, 0.5f);
  EXPECT_EQ(dataCounter, 0);  // reset by the Tessary store
  EXPECT_EQ(readFile(dir.path() / "data/roots/Tessary/output7.csv"), "Pump blocked,5\n");

  // A cycle no type knows.
  EXPECT_FALSE(cycle(g, 200.0f));
  // Steps and ignore flag must be back at their defaults here, or the values of the blocked pump
  // would stay attached to an unknown cycle.
  rc = output[0].root_cause();
  EXPECT_EQ(rc.Classification, "Unknown");
  EXPECT_EQ(rc.TroubleshootingSeps, "");
  EXPECT_EQ(rc.IsIgnored, 0);
  EXPECT_EQ(rc.Confidence, 1.0f);
}

TEST_F(AnalysisStep, AnUnknownCycleTooLongToKeepIsLogged) {
  auto g = group();
  setType(g, 0, 0.0f, 20, "0,20,Normal,,0,0,1.0");
  // The message goes to the process's standard output and not to the fixture's console stream, so
  // it is captured through gtest.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cycle(g, 200.0f, 31));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output[0].root_cause().Classification, "Unknown");
  // The wave count stays 0: the cycle is classified and reported, but not added to the waves that
  // clustering works on.
  EXPECT_EQ(g.state.arrays.length[Sig::E_RC_WAVEINFO_LEN], 0);
  EXPECT_NE(out.find("group 7: an unknown cycle of 31 rows is longer than 30 and is not kept for clustering"),
            std::string::npos)
      << out;
}

TEST_F(AnalysisStep, ClassificationValues) {
  fileIO::MetaE meta{{"0", "20", "Normal", "", "0", "0", "1.0"},
                     {"1", "20", "Type 1", "", "0", "0", "1.0"},
                     {"2", "20", "Leak", "Tighten", "1", "1", "1.0"}};
  struct Case {
    float index;
    const char* name;
    const char* steps;
    int ignored;
  };
  // Only the first entry names Case, which fixes the element type for the braces after it. With
  // three meta rows the valid indexes are 0 to 2: 2.7 is cut to 2, while 3 and the negative values
  // fall outside. NaN has its own entry because it compares false with every bound.
  for (const Case& c : {Case{-1.0f, "Unknown", "", 0}, {2.0f, "Leak", "Tighten", 1}, {2.7f, "Leak", "Tighten", 1},
                        {0.0f, "Normal", "", 0}, {3.0f, "Unknown", "", 0}, {-3.0f, "Unknown", "", 0},
                        {std::nanf(""), "Unknown", "", 0}}) {
    const std::array<float, 2> classify{c.index, 0.75f};
    auto r = classificationResult(classify, meta, 7);
    EXPECT_EQ(r.Classification, c.name) << c.index;
    EXPECT_EQ(r.TroubleshootingSteps, c.steps) << c.index;
    EXPECT_EQ(r.IsIgnored, c.ignored) << c.index;
    // The confidence is handed through unchanged, for Unknown too.
    EXPECT_EQ(r.Confidence, 0.75f) << c.index;
  }
}

TEST_F(AnalysisStep, AYoungTypeIsSavedOutsideTessaryModeOnly) {
  // Tessary mode has to come first: both passes share one folder, and files written by the other
  // pass would still be there when their absence is checked.
  for (bool tessary : {true, false}) {
    // A new group for each pass, so the count of type 1 starts at 5 again and reaches 6 both
    // times.
    auto g = group();
    setType(g, 0, 0.0f, 20, "0,20,Normal,,0,0,1.0");
    setType(g, 1, 9.0f, 5, "1,5,Type 1,,0,0,1.0");
    context.run.TESSARY = tessary;
    EXPECT_FALSE(cycle(g, 9.1f));
    EXPECT_EQ(g.state.arrays.meta[1], 6) << tessary;  // status 2: the type took the cycle
    EXPECT_EQ(output[0].root_cause().Classification, "Type 1");
    EXPECT_EQ(exists("types/1/signature.csv"), !tessary);
    if (!tessary) {
      // The count in the file is 6 although the row was set up with 5, so the meta row has to
      // follow the arrays before it is written.
      EXPECT_EQ(file("types/1/meta.csv"), "1,6,Type 1,,0,0,1.0\n");
      EXPECT_EQ(file("types/Normal/meta.csv"), "0,20,Normal,,0,0,1.0\n");
    }
  }
}

TEST_F(AnalysisStep, ClusteredTypesAreStoredInTessaryModeToo) {
  context.run.TESSARY = true;
  auto g = group();
  setType(g, 0, 0.0f, 20, "0,20,Normal,,0,0,1.0");
  auto& a = g.state.arrays;
  // Nine stored waves are one short of clustering; the cycle played below is the tenth and sets it
  // off.
  for (int w = 0; w < 9; ++w) {
    for (int k = 0; k < 5; ++k) a.waves[Sig::waveOffset(0, w) + static_cast<std::size_t>(k)] = 9.0f;
    a.wavesInfo[static_cast<std::size_t>(w)] = 5;
  }
  a.length[Sig::E_RC_WAVEINFO_LEN] = 9;
  EXPECT_FALSE(cycle(g, 9.0f));
  EXPECT_EQ(a.length[Sig::E_RC_SINGATUREINFO_LEN], 2);
  EXPECT_EQ(a.length[Sig::E_RC_WAVEINFO_LEN], 0);
  // Arrays, meta rows and numSigs must agree on two types, because the writers take the rows and
  // the counts side by side.
  EXPECT_EQ(g.state.metaExternal.size(), 2u);
  EXPECT_EQ(g.state.numSigs, 2);
  // The new type counts 10 waves, the nine stored ones and the cycle just played, and is
  // unconfirmed because no cloud took it.
  EXPECT_EQ(file("types/1/meta.csv"), "1,10,Type 1,,0,0,1.0\n");
  EXPECT_EQ(file("types/1/signature.csv"), "9.0000,9.0000,9.0000,9.0000,9.0000\n");
  // All ten waves are identical, so both mean and deviation of their distances are 0.
  EXPECT_EQ(file("types/1/stats.csv"), "0.0000,0.0000\n");
  EXPECT_EQ(file("waves/1Data.csv"), "");
  // The cycle that completes the cluster is itself still reported as Unknown; the type exists only
  // after it.
  EXPECT_EQ(output[0].root_cause().Classification, "Unknown");
  EXPECT_EQ(readFile(dir.path() / "data/roots/Tessary/output7.csv"), "Unknown,5\n");
}

// A cloud that lists one type of its own and takes every post.
class ListingCloud final : public CloudClient {
 public:
  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token) override { return {}; }
  // Returns the same successful listing on each call, so a test may fetch more than once without
  // preparing replies.
  CloudListing GetAllRC(const std::string&, std::stop_token) override {
    CloudListing l;
    l.ok = true;
    l.hashID = "hash";
    l.packets.push_back({{"ID", "5"},
                         {"FriendlyName", "Cloud five"},
                         {"TroubleshootingSteps", "Call service"},
                         {"WaveCount", 25},
                         {"CloudVerified", "1"},
                         {"isignored", "0"},
                         {"statsCoeff", "1.0"},
                         {"Signature", {{100, 100, 100, 100, 100}}},
                         {"Stats", {{1, 0.5}}}});
    return l;
  }
  // Reports each posted ID as taken, which is what lets the caller mark those types as confirmed.
  // The hash must be the one the listing brought.
  PostOutcome PostRC(const fileIO::PacketList& packets, const std::string& hash, const std::string& group,
                     std::stop_token) override {
    posted.push_back(packets);
    EXPECT_EQ(hash, "hash");
    EXPECT_EQ(group, "7");
    PostOutcome taken{true, {}};
    for (const auto& p : packets) taken.sentIDs.push_back(fileIO::InterToInt(fileIO::packetValue(p, "ID")));
    return taken;
  }
  std::vector<fileIO::PacketList> posted;
};

TEST_F(AnalysisStep, ClusteredTypesMeetAListedCloudTypeAndKeepTheirTablesLocal) {
  ListingCloud listing;
  context.cloud = &listing;
  auto g = group();
  setType(g, 0, 0.0f, 20, "0,20,Normal,,0,0,1.0");
  auto& a = g.state.arrays;
  for (int w = 0; w < 9; ++w) {
    for (int k = 0; k < 5; ++k) a.waves[Sig::waveOffset(0, w) + static_cast<std::size_t>(k)] = 9.0f;
    a.wavesInfo[static_cast<std::size_t>(w)] = 5;
  }
  a.length[Sig::E_RC_WAVEINFO_LEN] = 9;
  const auto before = clock.now();
  // Moves past the 600 s period, so that a stamp which is no longer due at the end can only have
  // been set by the fetch.
  clock.advance(std::chrono::seconds(700));
  EXPECT_FALSE(cycle(g, 9.0f));
  // The new local type and the cloud's type beside Normal, every array, row
  // and folder alike.
  ASSERT_EQ(a.length[Sig::E_RC_SINGATUREINFO_LEN], 3);
  // Fatal, because the loop below indexes rows 1 and 2.
  ASSERT_EQ(g.state.metaExternal.size(), 3u);
  ASSERT_EQ(listing.posted.size(), 1u);
  EXPECT_EQ(listing.posted[0].size(), 2u);
  // The order of the two types is left open: each one is checked by its own ID, which must lead
  // from the row to the folder.
  for (std::size_t t = 1; t < 3; ++t) {
    const auto& row = g.state.metaExternal[t];
    EXPECT_EQ(row[fileIO::kMetaCloudVerified], "1") << t;
    const auto id = std::stoi(row[fileIO::kMetaID]);
    EXPECT_GT(id, 0);
    EXPECT_LT(id, 10000);  // a local ID, not the cloud's group-qualified one
    const std::string sig = file("types/" + row[fileIO::kMetaID] + "/signature.csv");
    const float first = a.signature[Sig::sigOffset(static_cast<int>(t), 0, 1)];
    // Compares the file with the slot of the same index. If rows and arrays were ordered
    // differently, the folder would hold the other type's level, 9 against 100.
    EXPECT_EQ(sig.substr(0, sig.find(',')), fileIO::format4(first)) << sig;
    EXPECT_EQ(file("types/" + row[fileIO::kMetaID] + "/meta.csv").substr(0, row[fileIO::kMetaID].size() + 1),
              row[fileIO::kMetaID] + ",");
  }
  EXPECT_FALSE(stamp.due());  // the fetch set the cloud time stamp
  EXPECT_GT(clock.now(), before);
}

TEST_F(AnalysisStep, TrimKeepsTheClusterLimitRemovingNewCloudTypesFirst) {
  fileIO::PacketList local;
  for (int id : {1, 2, 3, 4, 5, 6}) local.push_back({{"ID", std::to_string(id)}});
  // Six types at a limit of 5 shrink to four, as Normal takes one of the five places. Both
  // removals come from the new cloud types 5 and 2, so the new local types 6 and 3 stay.
  trimToClusterLimit(local, 5, {5, 2}, {6, 3});
  ASSERT_EQ(local.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& p : local) ids.push_back(p["ID"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4", "6"}));
  // Then new local types, in list order.
  trimToClusterLimit(local, 3, {}, {6, 3});
  ids.clear();
  for (const auto& p : local) ids.push_back(p["ID"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "4"}));
  // The first occurrence of each value stays in its place: of 3, 1, 3, 2, 1 the second 3 and the
  // second 1 go.
  EXPECT_EQ(withoutRepeats({3, 1, 3, 2, 1}), (std::vector<int64_t>{3, 1, 2}));
}

}  // namespace
