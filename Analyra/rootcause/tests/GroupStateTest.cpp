// Preparation of the root-cause groups from the configuration and the
// model store: which groups run, the training decision and each group's
// arrays, and the groups that are refused.
#include "rootcause/GroupState.h"

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "rootcause/signature/Limits.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;
namespace Sig = Analyra::Signature;

// Gives n copies of v joined by commas; std::to_string prints six decimals, so row(2, 1.0f) is
// "1.000000,1.000000".
std::string row(int n, float v) {
  std::string r;
  for (int i = 0; i < n; ++i) r += (i ? "," : "") + std::to_string(v);
  return r;
}

// A model of `types` types (Normal, 1, 2, ...) for `K` channels, type t's
// rows 5 + t values long.
void writeModel(const fs::path& root, int gid, int K, int types) {
  // Type t holds the value t in rows of its own length, so a test can tell from either one which
  // type landed in which slot: t = 2 gives 7 values of 2 on each channel.
  for (int t = 0; t < types; ++t) {
    std::vector<std::string> sig(K, row(5 + t, static_cast<float>(t))), stats(K, "1,0.5");
    const std::string id = std::to_string(t);
    // The folder name and the ID differ for type 0 alone: it lies in "Normal" while its meta row
    // still starts with "0".
    writeType(root, gid, t == 0 ? "Normal" : id, sig, stats,
              id + ",20," + (t == 0 ? "Normal" : "Type " + id) + ",,0,0,1.0");
  }
}

TEST(GroupState, NoEnabledGroupPreparesNothing) {
  TestSupport::TempDir dir;
  // The last argument is the -train switch; with it off and no group enabled, nothing is left that
  // could ask for training.
  auto prep = prepareGroups(dir.path(), makeConfig({{1, false}, {2, false}}), false);
  EXPECT_TRUE(prep.groups.empty());
  EXPECT_TRUE(prep.refused.empty());
  EXPECT_FALSE(prep.train);
  // A disabled group must leave no trace in the store, not even an empty folder.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "roots" / "1"));
}

TEST(GroupState, EnabledGroupsInOrderAndAMissingNormalTrainsEveryGroup) {
  TestSupport::TempDir dir;
  writeModel(dir.path(), 1, 2, 2);
  // Group 2 has no model: the run trains; group 1, prepared before that was
  // known, keeps its stored tables.
  auto prep = prepareGroups(dir.path(), makeConfig({{1, true, 2}, {2, true, 3}, {3, false, 1}}), false);
  ASSERT_EQ(prep.groups.size(), 2u);
  EXPECT_TRUE(prep.train);
  const auto& g1 = prep.groups[0].state;
  const auto& g2 = prep.groups[1].state;
  EXPECT_EQ(g1.RCGroupID, 1);
  EXPECT_EQ(g1.rcGroupIndex, 0);
  // Group 1 owns the first two ids that makeConfig hands out; group 2's start at 3.
  EXPECT_EQ(g1.channelList, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(g1.numSigs, 2);
  EXPECT_EQ(g1.metaExternal.size(), 2u);
  EXPECT_EQ(g1.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 2);
  // First value of type 1 on channel 1, the last of the 2 x 2 stored rows. It is 1 because
  // writeModel fills a row with its type's index, so a wrong offset into type 0 would read 0.
  EXPECT_EQ(g1.arrays.signature[Sig::sigOffset(1, 1, 2)], 1.0f);
  EXPECT_EQ(g2.RCGroupID, 2);
  EXPECT_EQ(g2.rcGroupIndex, 1);
  EXPECT_EQ(g2.numChannels, 3);
  EXPECT_EQ(g2.numSigs, 0);
  EXPECT_TRUE(g2.metaExternal.empty());
  // Neither the type count nor the wave count may be set on a group without a model.
  EXPECT_EQ(g2.arrays.length[0] + g2.arrays.length[1], 0);
  // Its folders exist, for the training run to write into.
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/roots/2/types"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data/roots/2/waves"));
  for (const auto& g : prep.groups) {
    EXPECT_EQ(g.state.arrays.classification, (std::array<float, 2>{1.0f, 1.0f}));
    ASSERT_TRUE(g.rcVariable);
  }

  // With group 2's model in place the run infers; the -train switch trains
  // with empty tables from the first group on.
  writeModel(dir.path(), 2, 3, 1);
  // Group 1 still has its model from above, so now each enabled group has a Normal type and the
  // decision turns to inference.
  EXPECT_FALSE(prepareGroups(dir.path(), makeConfig({{1, true, 2}, {2, true, 3}}), false).train);
  auto trained = prepareGroups(dir.path(), makeConfig({{1, true, 2}, {2, true, 3}}), true);
  EXPECT_TRUE(trained.train);
  // Group 1 has two stored types at this point; the switch is known before the first group is
  // prepared, so they are not loaded.
  EXPECT_EQ(trained.groups[0].state.numSigs, 0);
}

TEST(GroupState, ClusterLimitSizesTheArrays) {
  TestSupport::TempDir dir;
  auto prep = prepareGroups(dir.path(), makeConfig({{1, true, 3, 0}, {2, true, 3, 5}, {3, true, 3, 8}}), false);
  ASSERT_EQ(prep.groups.size(), 3u);
  // A limit of 0 stands for the default of 5; 5 and 8 are taken as given.
  const int expected[] = {5, 5, 8};
  for (int i = 0; i < 3; ++i) {
    const auto& g = prep.groups[static_cast<std::size_t>(i)];
    EXPECT_EQ(g.CLUSTER_LIMIT, expected[i]);
    const auto cl = static_cast<std::size_t>(expected[i]);
    // One block of kMaxOfWavePeriod values for each type and channel: a limit of 8 with 3 channels
    // makes 24 blocks.
    EXPECT_EQ(g.state.arrays.signature.size(), cl * 3 * Sig::kMaxOfWavePeriod) << i;
    EXPECT_EQ(g.state.arrays.stats.size(), cl * 3 * 2) << i;
    EXPECT_EQ(g.state.arrays.meta.size(), cl) << i;
    EXPECT_EQ(g.state.arrays.signatureInfo.size(), cl) << i;
    // Waves are held per channel and cycle row, not per type, so this size stays the same for the
    // three limits.
    EXPECT_EQ(g.state.arrays.waves.size(), 3u * Sig::kMaxOfWaveCycleRows * Sig::kMaxOfWavePeriod) << i;
    EXPECT_EQ(g.state.arrays.wavesInfo.size(), static_cast<std::size_t>(Sig::kMaxOfWaveCycleRows)) << i;
  }
}

TEST(GroupState, StoredModelOfThreeTypesAndNoWaves) {
  TestSupport::TempDir dir;
  writeModel(dir.path(), 4, 4, 3);
  auto prep = prepareGroups(dir.path(), makeConfig({{4, true, 4, 0}}), false);
  ASSERT_EQ(prep.groups.size(), 1u) << (prep.refused.empty() ? "" : prep.refused[0]);
  EXPECT_FALSE(prep.train);
  const auto& s = prep.groups[0].state;
  EXPECT_EQ(s.numSigs, 3);
  // The lengths follow from 5 + t for the three types; the two slots left under the default limit
  // of 5 stay 0.
  EXPECT_EQ(s.arrays.signatureInfo, (std::vector<int32_t>{5, 6, 7, 0, 0}));
  EXPECT_EQ(s.arrays.length[Sig::E_RC_SINGATUREINFO_LEN], 3);
  EXPECT_EQ(s.arrays.length[Sig::E_RC_WAVEINFO_LEN], 0);
  EXPECT_EQ(s.arrays.wavesInfo, std::vector<int32_t>(20, 0));
  EXPECT_EQ(s.arrays.meta, (std::vector<int32_t>{20, 20, 20, 0, 0}));
}

TEST(GroupState, RefusedGroupsDoNotStopTheOthers) {
  struct Case {
    const char* name;
    GroupSetting setting;
    // 0 means that group 2 gets a fitting model of one type, so that its setting is the one reason
    // for the refusal.
    int storedTypes;  // of group 2, for CL + 1 types
    const char* message;
  };
  // Each limit is passed by the smallest step: 101 against 100, 51 channels against 50, 3 types
  // against 2. The last message is only a part of the text, which is why the check below searches
  // instead of comparing.
  const Case cases[] = {
      {"no channel", {2, true, 0, 0}, 0, "root-cause group 2 not started: no channel is configured for it"},
      {"negative limit", {2, true, 1, -1}, 0, "root-cause group 2 not started: ClusterLimit -1 is negative"},
      {"limit too large", {2, true, 1, 101}, 0, "root-cause group 2 not started: ClusterLimit 101 is above 100"},
      {"too many channels", {2, true, 51, 0}, 0, "root-cause group 2 not started: 51 channels, more than 50"},
      {"more types than the limit", {2, true, 1, 2}, 3, "more than the cluster limit of 2"},
  };
  for (const auto& c : cases) {
    TestSupport::TempDir dir;
    writeModel(dir.path(), 1, 1, 1);
    // Group 2 has a Normal type in every case. Without one, a training decision could come from
    // the missing model and the check of prep.train would prove nothing. The case without channels
    // still stores one row.
    if (c.storedTypes) writeModel(dir.path(), 2, 1, c.storedTypes);
    else writeModel(dir.path(), 2, std::max(c.setting.channels, 1), 1);
    // The refused group stands first, so group 1 is prepared only if the loop goes on after a
    // refusal.
    auto prep = prepareGroups(dir.path(), makeConfig({c.setting, {1, true, 1, 0}}), false);
    ASSERT_EQ(prep.groups.size(), 1u) << c.name;
    EXPECT_EQ(prep.groups[0].state.RCGroupID, 1) << c.name;
    // The index is 1 although group 1 is the sole entry of prep.groups: a refused group keeps its
    // place in the count, so rcGroupIndex must not be used to index prep.groups.
    EXPECT_EQ(prep.groups[0].state.rcGroupIndex, 1) << c.name;
    ASSERT_EQ(prep.refused.size(), 1u) << c.name;
    EXPECT_NE(prep.refused[0].find(c.message), std::string::npos) << c.name << ": " << prep.refused[0];
    EXPECT_FALSE(prep.train) << c.name;
  }
}

}  // namespace
