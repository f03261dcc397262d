// The synchronisation of a group's model with the cloud's types of the
// group, the cloud playing scripted list replies: the merges both ways,
// the adoption up to the cluster limit, deletions, the time stamp, the
// rewrite of the store and what a training run and a listing without a
// list leave alone.
#include "rootcause/CloudSync.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "CloudScript.h"
#include "EngineFixtures.h"
#include "HostileStats.h"
#include "rootcause/AnalysisStep.h"
#include "rootcause/ClusterMerge.h"
#include "rootcause/fileIO/Writers.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
using namespace std::chrono_literals;
namespace Sig = Analyra::Signature;

// Gives a group local types, queues a listing in the scripted cloud, runs syncGroupModel and
// compares arrays, meta rows, posted packets and files with worked numbers. In these cases a type
// of 20 waves or more is mature: a mature side improves an immature one by a mean weighted with
// the wave counts, while two mature or two immature types are not merged. The listing must be
// queued before the call, because the script answers without a list once its queue is empty. The
// result is true where types were merged, adopted or removed, and false where at most names and
// steps changed.
class CloudSync : public ::testing::Test {
 protected:
  void SetUp() override {
    output.emplace_back(7, true);
    output.emplace_back(8, true);
    wireContext(context, dir.path(), output, cloud, stamp, clock, console);
    env.engine = &context;
    // Both groups get their folders here, so the snapshots of the store start from the same state
    // in each test.
    for (int gid : {7, 8}) {
      fs::create_directories(fileIO::typesDir(dir.path(), gid));
      fs::create_directories(fileIO::wavesDir(dir.path(), gid));
    }
    clock.advance(700s);  // the stamp of the start is due
  }

  // Group 7 of one channel with its Normal type.
  PreparedGroup group(int clusterLimit = 5) {
    auto g = inferenceGroup(7, 1, clusterLimit);
    putType(g, 0, 0.0f, 20, "0", "0");
    return g;
  }

  // The model files of every type, as the store holds them after a save.
  void save(PreparedGroup& g) {
    // Writes signatures, stats and meta rows of the current numSigs types. A test that shortens
    // the arrays to set up a mismatch has to save first, or the folder it wants to see removed
    // would never exist.
    auto& a = g.state.arrays;
    const auto& s = g.state;
    ASSERT_TRUE(fileIO::WriteSigGo(dir.path(), a.signature, a.signatureInfo, s.numSigs, 1, s.RCGroupID, false, s.metaExternal));
    ASSERT_TRUE(fileIO::WriteStatsGo(dir.path(), a.stats, s.numSigs, 1, s.RCGroupID, false, s.metaExternal));
    ASSERT_TRUE(fileIO::WriteMetaGo(dir.path(), s.metaExternal, s.RCGroupID, false));
  }

  std::string file(const std::string& relative) const { return readFile(dir.path() / "data/roots/7" / relative); }
  bool exists(const std::string& relative) const { return fs::exists(dir.path() / "data/roots/7" / relative); }
  // A snapshot of everything below data/roots, for both groups. Comparing two of them shows that a
  // synchronisation wrote, changed and removed nothing.
  auto store() const { return filesBelow(dir.path() / "data/roots"); }

  // The IDs in slot order, so a comparison checks the order of the types as well as their
  // presence.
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
  static std::vector<float> values(int n, float v) { return std::vector<float>(static_cast<std::size_t>(n), v); }
  // One CSV line as the signature file holds it: row(3, "5.0000") gives "5.0000,5.0000,5.0000" and
  // a line break.
  static std::string row(int n, const char* v) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(v);
    return out + "\n";
  }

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

TEST_F(CloudSync, AMatureLocalTypeImprovesTheImmatureCloudTypeOfItsID) {
  // Weights 5/30 cloud, 25/30 local, for both; a local type of exactly 20
  // waves is mature too: (20 x 6 + 5 x 1) / 25.
  struct Case {
    int localCount;
    float cloudLevel;
  };
  // The first case works out as (25 x 6 + 5 x 0) / 30 = 5, so both cases expect the same level of
  // 5 and differ only in the total count.
  for (const Case& c : {Case{25, 0.0f}, {20, 1.0f}}) {
    SCOPED_TRACE(c.localCount);
    // A new script for each case, so one post is expected each time and the hash starts again at
    // hash-1.
    CloudScript script;
    context.cloud = &script;
    const int total = c.localCount + 5;
    auto g = group();
    // The length of 10 matches the listed type; signatures of different length would not be
    // merged.
    putType(g, 1, 6.0f, c.localCount, "1", "1", 10);
    script.list({cloudType(1, 5, c.cloudLevel, 10)});
    EXPECT_TRUE(syncGroupModel(g, context));
    const auto posted = script.posted();
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0].size(), 1u);
    EXPECT_EQ(posted[0][0]["ID"], "1");
    // The post carries the merged type, with the summed count of 30 or 25, and not the local type
    // as it was before.
    EXPECT_EQ(posted[0][0]["WaveCount"], total);
    EXPECT_EQ(posted[0][0]["Signature"], nlohmann::json::array({values(10, 5.0f)}));
    EXPECT_EQ(script.postHashes(), std::vector<std::string>{"hash-1"});
    EXPECT_EQ(signatureOf(g, 1), values(10, 5.0f));
    EXPECT_EQ(g.state.arrays.meta[1], total);
    // The name comes from the cloud even though the local signature had the greater weight.
    EXPECT_EQ(g.state.metaExternal[1], (fileIO::MetaRow{"1", std::to_string(total), "Cloud 1", "", "1", "0", "1.0"}));
    EXPECT_EQ(file("types/1/signature.csv"), row(10, "5.0000"));
    EXPECT_EQ(file("types/1/meta.csv"), "1," + std::to_string(total) + ",Cloud 1,,1,0,1.0\n");
    EXPECT_FALSE(stamp.due());
    // Makes the stamp due again, so that the next case shows its own fetch setting it.
    clock.advance(600s);
  }
}

TEST_F(CloudSync, APostMarksVerifiedOnlyTheTypesTheCloudTook) {
  // Local type 1 is mature and not yet verified; the cloud's type 1 is
  // immature: the merge is posted.
  struct Case {
    const char* name;
    int status;
    std::optional<std::vector<int64_t>> took;
    const char* verified;
  };
  // The third case is a successful answer that names type 7 only. Type 1 was posted but not taken
  // under its ID, so success alone must not confirm it.
  for (const Case& c : {Case{"taken", 200, std::nullopt, "1"},
                        {"refused", 500, std::nullopt, "0"},
                        {"re-sent merged into the cloud's type 7", 200, std::vector<int64_t>{7}, "0"}}) {
    CloudScript script;
    context.cloud = &script;
    auto g = group();
    putType(g, 1, 6.0f, 25, "1", "0", 10);
    script.list({cloudType(1, 5, 0.0f, 10)});
    // Queued before the synchronisation; without an answer in the queue the script replies 200 and
    // takes each posted ID.
    script.answerPost(c.status, c.took);
    EXPECT_TRUE(syncGroupModel(g, context)) << c.name;
    ASSERT_EQ(script.posted().size(), 1u) << c.name;
    EXPECT_EQ(g.state.metaExternal[1][fileIO::kMetaCloudVerified], c.verified) << c.name;
    // The merge itself stays in all three cases, with 25 + 5 = 30 waves on disk; the answer to the
    // post decides only the confirmation column.
    EXPECT_EQ(file("types/1/meta.csv"), std::string("1,30,Cloud 1,,") + c.verified + ",0,1.0\n") << c.name;
    clock.advance(600s);
  }
}

TEST_F(CloudSync, TessaryModeMergesAndAdoptsButPostsNothingAndWritesNothing) {
  context.run.TESSARY = true;
  auto g = group();
  putType(g, 1, 6.0f, 25, "1", "1", 10);
  cloud.list({cloudType(1, 5, 0.0f, 10), cloudType(4, 22, 40.0f)});
  // Taken after the types are set up, so that a difference later can only come from the
  // synchronisation.
  const auto before = store();
  EXPECT_TRUE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "4"}));
  // The merge still happens in memory: (25 x 6 + 5 x 0) / 30 = 5.
  EXPECT_EQ(signatureOf(g, 1), values(10, 5.0f));
  EXPECT_EQ(signatureOf(g, 2), values(5, 40.0f));
  EXPECT_TRUE(cloud.posted().empty());
  EXPECT_EQ(store(), before);
}

TEST_F(CloudSync, AFolderNoMetaRowNamesAnyMoreGoesWhenTheStoreIsRewritten) {
  // The arrays hold Normal and type 1, the meta rows and the store type 2
  // as well: the synchronisation goes by the arrays, and type 2's folder
  // would bring it back at the next start.
  auto g = group();
  // Unconfirmed, so its absence from the listing below is no deletion by the cloud and the type
  // stays.
  putType(g, 1, 10.0f, 20, "1", "0");
  putType(g, 2, 20.0f, 20, "2", "0");
  // Must come before the count is cut to 2, since all three folders have to be on disk first.
  save(g);
  g.state.arrays.length[Sig::E_RC_SINGATUREINFO_LEN] = 2;
  cloud.list({cloudType(4, 22, 40.0f)});
  EXPECT_TRUE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "4"}));
  EXPECT_TRUE(exists("types/1/meta.csv"));
  EXPECT_TRUE(exists("types/4/meta.csv"));
  EXPECT_FALSE(exists("types/2"));
}

TEST_F(CloudSync, NoListRemovesMergesAndWritesNothingAndSetsTheStamp) {
  struct Case {
    const char* name;
    bool disabled;
  };
  for (const Case& c : {Case{"no reply", false}, {"federation off", true}}) {
    DisabledCloud off;
    // The two arms point to different classes; casting one to the base gives the conditional a
    // common type.
    context.cloud = c.disabled ? static_cast<CloudClient*>(&off) : &cloud;
    context.run.DISABLED = c.disabled;
    if (!c.disabled) cloud.noReply();
    auto g = group();
    // A confirmed type that no list names. It would be removed if a failed fetch were treated like
    // an empty listing.
    putType(g, 1, 6.0f, 25, "1", "1");
    putType(g, 2, 3.0f, 5, "2", "0");
    const auto before = store();
    EXPECT_TRUE(stamp.due()) << c.name;
    EXPECT_FALSE(syncGroupModel(g, context)) << c.name;
    EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"})) << c.name;
    EXPECT_EQ(signatureOf(g, 1), values(5, 6.0f)) << c.name;
    EXPECT_EQ(store(), before) << c.name;
    EXPECT_TRUE(cloud.posted().empty()) << c.name;
    // The stamp is set although nothing arrived, so a cloud that does not answer is asked again
    // only after the full period and not at each chance.
    EXPECT_FALSE(stamp.due()) << c.name;
    // The next case expects a stamp that is due before its synchronisation.
    clock.advance(600s);
  }
}

TEST_F(CloudSync, AMatureCloudTypeImprovesAnImmatureLocalTypeOnce) {
  auto g = group();
  putType(g, 1, 0.0f, 12, "1", "1");
  save(g);
  const auto pumpWorn = cloudType(1, 20, 8.0f, 5, 1, "Pump worn", "Replace the pump");
  cloud.list({pumpWorn});
  EXPECT_TRUE(syncGroupModel(g, context));
  // (20 x 8 + 12 x 0) / 32; the local count becomes the sum.
  EXPECT_EQ(signatureOf(g, 1), values(5, 5.0f));
  EXPECT_EQ(g.state.arrays.meta[1], 32);
  EXPECT_EQ(g.state.metaExternal[1], (fileIO::MetaRow{"1", "32", "Pump worn", "Replace the pump", "1", "0", "1.0"}));
  EXPECT_EQ(file("types/1/signature.csv"), row(5, "5.0000"));
  EXPECT_EQ(file("types/1/meta.csv"), "1,32,Pump worn,Replace the pump,1,0,1.0\n");
  EXPECT_EQ(g.state.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 2);
  // The cloud's type was already mature and only the local one gained, so there is nothing to send
  // back.
  EXPECT_TRUE(cloud.posted().empty());

  // 600 s on the cloud lists the type as it was: nothing to merge.
  clock.advance(600s);
  ASSERT_TRUE(stamp.due());
  cloud.list({pumpWorn});
  const auto before = store();
  // The local type now counts 32 and the cloud's 20, so both are mature and neither improves the
  // other. Merging again would add the same 20 waves once more, giving 52, and pull the signature
  // further towards 8.
  EXPECT_FALSE(syncGroupModel(g, context));
  EXPECT_EQ(signatureOf(g, 1), values(5, 5.0f));
  EXPECT_EQ(g.state.arrays.meta[1], 32);
  EXPECT_EQ(store(), before);
}

TEST_F(CloudSync, AnImmatureCloudTypeGivesOnlyItsNameAndSteps) {
  auto g = group();
  putType(g, 1, 0.0f, 3, "1", "1");
  // 3 and 10 waves are both below 20, so no signature is good enough to improve the other and only
  // the texts are taken over.
  cloud.list({cloudType(1, 10, 8.0f, 5, 1, "Belt slips", "Tighten the belt")});
  const auto before = store();
  EXPECT_FALSE(syncGroupModel(g, context));
  EXPECT_EQ(g.state.metaExternal[1], (fileIO::MetaRow{"1", "3", "Belt slips", "Tighten the belt", "1", "0", "1.0"}));
  EXPECT_EQ(signatureOf(g, 1), values(5, 0.0f));
  EXPECT_EQ(g.state.arrays.meta[1], 3);
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1"}));  // not adopted a second time
  EXPECT_TRUE(cloud.posted().empty());
  // The new name stays in memory for now: a change of texts alone does not rewrite the store.
  EXPECT_EQ(store(), before);
}

TEST_F(CloudSync, CloudOnlyTypesAreAdoptedUpToTheClusterLimitAndAllPostedBack) {
  auto g = group(5);
  for (int t = 1; t <= 3; ++t) putType(g, t, 10.0f * static_cast<float>(t), 20, std::to_string(t));
  // Types 1 to 3 are mature on both sides and stay as they are. With Normal they fill four of the
  // five places, which leaves room for type 4 only.
  cloud.list({cloudType(1, 20, 10.0f), cloudType(2, 20, 20.0f), cloudType(3, 20, 30.0f), cloudType(4, 22, 40.0f),
              cloudType(5, 20, 50.0f), cloudType(6, 20, 60.0f)});
  EXPECT_TRUE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(g.state.metaExternal[4], (fileIO::MetaRow{"4", "22", "Cloud 4", "", "1", "0", "1.0"}));
  EXPECT_EQ(g.state.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 5);
  EXPECT_EQ(g.state.numSigs, 5);
  EXPECT_EQ(signatureOf(g, 4), values(5, 40.0f));
  EXPECT_EQ(g.state.arrays.meta[4], 22);
  for (int t = 1; t <= 3; ++t) EXPECT_EQ(signatureOf(g, t), values(5, 10.0f * static_cast<float>(t))) << t;
  const auto posted = cloud.posted();
  ASSERT_EQ(posted.size(), 1u);
  // The post covers all three types that only the cloud had, including 5 and 6, which found no
  // place here; types 1 to 3 are unchanged and not sent.
  EXPECT_EQ(ids(posted[0]), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(file("types/4/signature.csv"), row(5, "40.0000"));
  EXPECT_EQ(file("types/4/meta.csv"), "4,22,Cloud 4,,1,0,1.0\n");
  EXPECT_FALSE(exists("types/5"));
}

TEST_F(CloudSync, TypesTheLibraryChangedOrCreatedSinceTheStartSurviveASync) {
  auto g = group(6);
  putType(g, 1, 50.0f, 5, "1");
  auto& a = g.state.arrays;
  for (int w = 0; w < 9; ++w) {
    for (int k = 0; k < 5; ++k) a.waves[Sig::waveOffset(0, w) + static_cast<std::size_t>(k)] = 9.0f;
    a.wavesInfo[static_cast<std::size_t>(w)] = 5;
  }
  a.length[Sig::E_RC_WAVEINFO_LEN] = 9;
  // Plays five rows starting at v and rising by step. A step of 0.1 gives 50.0 to 50.4, close
  // enough to the flat type at 50 to be taken and different enough to change its signature.
  auto cycle = [&](float v, float step) {
    for (int i = 0; i < 5; ++i) {
      const std::vector<float> r{v + step * static_cast<float>(i)};
      cTaskWrapper2(r, i == 4, g, dataCounter, trainCounter, env);
    }
  };
  cycle(50.0f, 0.1f);  // status 2: the young type 1 takes the cycle
  ASSERT_EQ(a.meta[1], 6);
  const auto updated = signatureOf(g, 1);
  ASSERT_NE(updated, values(5, 50.0f));
  // Queued before the cycle that completes the cluster, because storing a clustered type fetches a
  // listing. The cloud's copy still has the flat level of 50 and the same count of 6, so the
  // changed signature must not be replaced by it.
  cloud.list({cloudType(1, 6, 50.0f)});
  cycle(9.0f, 0.0f);  // the tenth unknown wave: status 4 clusters type 2
  ASSERT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(signatureOf(g, 1), updated);
  const auto clustered = signatureOf(g, 2);
  ASSERT_EQ(cloud.posted().size(), 1u);

  // The cloud now lists both and one type of its own, which is adopted.
  auto second = cloud.posted()[0][0];
  second["CloudVerified"] = "1";
  cloud.list({cloudType(1, 6, 50.0f), second, cloudType(8, 20, 80.0f)});
  clock.advance(600s);
  EXPECT_TRUE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2", "8"}));
  // Adopting type 8 rewrites the model, and the signatures the library changed or created in the
  // meantime must come through that unchanged, not go back to the listed ones.
  EXPECT_EQ(signatureOf(g, 1), updated);
  EXPECT_EQ(a.meta[1], 6);
  EXPECT_EQ(signatureOf(g, 2), clustered);
  // Nine prepared waves and the cycle that set off the clustering.
  EXPECT_EQ(a.meta[2], 10);
  EXPECT_EQ(signatureOf(g, 3), values(5, 80.0f));
  EXPECT_EQ(a.length[Sig::E_RC_SINGATUREINFO_LEN], 4);
  EXPECT_EQ(file("types/1/meta.csv"), "1,6,Cloud 1,,1,0,1.0\n");
  EXPECT_EQ(file("types/2/meta.csv"), "2,10,Type 2,,1,0,1.0\n");
  EXPECT_EQ(file("types/8/signature.csv"), row(5, "80.0000"));
}

TEST_F(CloudSync, ATypeTheCloudDroppedGoesWithItsRowsAndFolder) {
  auto g = group();
  for (int t = 1; t <= 3; ++t) putType(g, t, 10.0f * static_cast<float>(t), 20, std::to_string(t));
  save(g);
  // Types 1 and 3 are mature on both sides, so the removal of type 2 is the only change to the
  // model.
  cloud.list({cloudType(1, 20, 10.0f), cloudType(3, 20, 30.0f)});
  EXPECT_TRUE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_EQ(g.state.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 3);
  EXPECT_EQ(signatureOf(g, 1), values(5, 10.0f));
  // Type 3 has moved down from slot 3 to slot 2 with its signature. Its ID and folder name stay 3,
  // so slot and ID must not be taken for the same number.
  EXPECT_EQ(signatureOf(g, 2), values(5, 30.0f));
  EXPECT_EQ(signatureOf(g, 3), std::vector<float>{});  // the slot is cleared
  EXPECT_FALSE(exists("types/2"));
  EXPECT_EQ(file("types/1/signature.csv"), row(5, "10.0000"));
  EXPECT_EQ(file("types/3/signature.csv"), row(5, "30.0000"));
  EXPECT_EQ(file("types/3/meta.csv"), "3,20,Cloud 3,,1,0,1.0\n");
}

TEST_F(CloudSync, ATrainingRunFetchesButAdoptsAndWritesNothing) {
  context.train = true;
  // Built without group(), because a model in training has no Normal type yet.
  auto g = inferenceGroup(7, 1, 5);
  // A full copy, so the comparison below is with the state before the synchronisation.
  const auto arrays = g.state.arrays;
  const auto before = store();
  cloud.list({cloudType(1, 20, 5.0f)});
  EXPECT_FALSE(syncGroupModel(g, context));
  // The listing is fetched all the same, which also sets the stamp.
  EXPECT_EQ(cloud.listings(), 1);
  EXPECT_TRUE(g.state.metaExternal.empty());
  EXPECT_EQ(g.state.arrays.signature, arrays.signature);
  EXPECT_EQ(g.state.arrays.length, arrays.length);
  EXPECT_EQ(store(), before);
  EXPECT_TRUE(cloud.posted().empty());
  EXPECT_FALSE(stamp.due());
}

TEST_F(CloudSync, SignaturesOfUnequalLengthAreNeverMerged) {
  struct Case {
    const char* name;
    int localCount, cloudCount;
  };
  // Each case has one mature and one immature side and would be merged if the lengths of 5 and 10
  // values agreed; together they cover both directions.
  for (const Case& c : {Case{"mature local", 25, 5}, {"mature cloud", 12, 20}}) {
    auto g = group();
    putType(g, 1, 6.0f, c.localCount, "1");
    cloud.list({cloudType(1, c.cloudCount, 0.0f, 10, 1, "Valve sticks", "Oil it")});
    EXPECT_FALSE(syncGroupModel(g, context)) << c.name;
    EXPECT_EQ(signatureOf(g, 1), values(5, 6.0f)) << c.name;
    EXPECT_EQ(g.state.arrays.meta[1], c.localCount) << c.name;
    // Name and steps are still taken over, as they do not depend on the signature's length.
    EXPECT_EQ(g.state.metaExternal[1][fileIO::kMetaFriendlyName], "Valve sticks") << c.name;
    EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1"})) << c.name;
    EXPECT_TRUE(cloud.posted().empty()) << c.name;
  }
}

TEST_F(CloudSync, AMalformedCloudTypeIsNeitherMergedNorAdoptedButStillListed) {
  auto g = group();
  putType(g, 1, 6.0f, 12, "1");
  auto twoRows = cloudType(1, 20, 0.0f, 5, 2);  // two channels for a group of one
  auto noStats = cloudType(4, 20, 0.0f);
  noStats.erase("Stats");
  auto noDistances = cloudType(5, 20, 0.0f);  // a mean past the bound and a deviation below 0
  noDistances["Stats"] = nlohmann::json::parse("[[1e30, -1]]");
  auto belowZero = cloudType(1, 5, 0.0f);  // would take the name of type 1 and be improved by it
  belowZero["Stats"] = nlohmann::json::parse("[[0.5, -0.5]]");
  belowZero["FriendlyName"] = "Negative";
  // Two of the broken packets carry ID 1. They are not used, but they still count as listed, so
  // the local type 1 is not removed as dropped.
  cloud.list({twoRows, noStats, noDistances, belowZero});
  EXPECT_FALSE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(signatureOf(g, 1), values(5, 6.0f));
  // A malformed packet does not even pass on its name.
  EXPECT_EQ(g.state.metaExternal[1][fileIO::kMetaFriendlyName], "Type 1");
  EXPECT_TRUE(cloud.posted().empty());

  // Sound, the mature type 1 would improve the immature local one and
  // the cloud-only type 2 would be adopted.
  for (const auto& h : RootCauseTest::kHostileStats) {
    auto fresh = group();
    putType(fresh, 1, 6.0f, 12, "1");
    auto mature = cloudType(1, 20, 6.0f);
    auto cloudOnly = cloudType(2, 20, 40.0f);
    // The loop runs over pointers, so the two packets themselves are changed and not copies of
    // them.
    for (auto* p : {&mature, &cloudOnly}) (*p)["Stats"] = nlohmann::json::array({{h.mean, h.deviation}});
    cloud.list({mature, cloudOnly});
    EXPECT_FALSE(syncGroupModel(fresh, context)) << h.name;
    EXPECT_EQ(ids(fresh), (std::vector<std::string>{"0", "1"})) << h.name;
    // The local stats must keep their old mean and deviation; a merge would have mixed the listed
    // values in.
    EXPECT_EQ(fresh.state.arrays.stats[Sig::statsOffset(1, 0, 1)], 1.0f) << h.name;
    EXPECT_EQ(fresh.state.arrays.stats[Sig::statsOffset(1, 0, 1) + 1], 0.5f) << h.name;
    EXPECT_EQ(fresh.state.metaExternal[1][fileIO::kMetaFriendlyName], "Type 1") << h.name;
    EXPECT_TRUE(cloud.posted().empty()) << h.name;
  }
}

TEST_F(CloudSync, ATypeWhoseCloudRecordTheClientLeftOutIsStillListed) {
  auto g = group();
  putType(g, 1, 10.0f, 20, "1");
  putType(g, 2, 20.0f, 20, "2");
  save(g);
  // Type 1's record was malformed: only the root-id table names it.
  cloud.list({cloudType(2, 20, 20.0f)}, {{"70001", "pt-1"}, {"70002", "pt-2"}});
  EXPECT_FALSE(syncGroupModel(g, context));
  EXPECT_EQ(ids(g), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(exists("types/1"));
}

TEST_F(CloudSync, EveryGroupSharesTheStamp) {
  auto g7 = group();
  auto g8 = inferenceGroup(8, 1, 5);
  putType(g8, 0, 0.0f, 20, "0", "0");
  // Group 8 is the second entry of the output list.
  g8.state.rcGroupIndex = 1;
  // An empty listing that arrived, unlike noReply(), which gives no list at all.
  cloud.list({});
  syncGroupModel(g7, context);
  // One second short of the 600 s period, so the two checks around the next advance fix the limit
  // exactly.
  clock.advance(599s);
  EXPECT_FALSE(stamp.due());  // group 8 waits too
  clock.advance(1s);
  EXPECT_TRUE(stamp.due());
  // A fetch of group 8's clustering postpones group 7's next sync.
  cloud.list({});
  // Called directly, without ten waves of cycles; what matters here is only that it fetches a
  // listing and thereby sets the shared stamp.
  storeClusteredTypes(g8, env);
  EXPECT_EQ(cloud.listings(), 2);
  EXPECT_FALSE(stamp.due());
}

}  // namespace
