// Plain DTW, pooling of statistics, the same-type test and the merges of
// local and cloud packet lists.
#include <gtest/gtest.h>

#include <limits>

#include "rootcause/fileIO/Merge.h"

namespace {

using namespace Analyra::fileIO;
using json = nlohmann::json;
using Tables = std::vector<FloatTable>;
using Ids = std::vector<int64_t>;

// Checks the merging of root-cause types from the bottom up: the DTW distance, the pooling of
// statistics and signatures, the match of local against cloud types, and the two functions that
// apply such results to packet lists. Most signatures hold one value per channel and most
// statistics are mean 0 and deviation 1, so a z-score equals the plain difference of two values.
// The list tests check both lists, as a merge or a new type has to show up in the local and the
// cloud copy, and also the IDs collected for sending.
TEST(PlainDtw, Goldens) {
  struct Case {
    std::vector<float> a, b;
    float d;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 0}, {{0}, {5}, 5},     {{1, 2}, {}, 1e19f},
      {{1, 3, 4}, {1, 4}, 1},    {{0, 0}, {3, 4}, 7}, {{}, {}, 0},
  };
  // For 1,3,4 against 1,4 the 3 is paired with the 4 at cost 1 and the rest costs nothing. For 0,0
  // against 3,4 the cost is 3 + 4 = 7. One empty side gives the huge value 1e19, two empty sides
  // give 0.
  for (const auto& c : cases) EXPECT_EQ(dtw(c.a, c.b), c.d) << c.a.size() << "/" << c.b.size();
}

TEST(Merge, CombineStatsAndZeroCounts) {
  const FloatTable a{{1, 2}}, b{{3, 2}};
  auto s = CombineStats(a, b, 1, 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0][0], 2.0f);
  // The pooled deviation is the root of 8, larger than the 2 of either side.
  EXPECT_FLOAT_EQ(s[0][1], 2.8284271f);
  // A side with count 0 carries no weight and the other is returned unchanged; if both are 0, the
  // second wins.
  EXPECT_EQ(CombineStats(a, b, 0, 3), b);
  EXPECT_EQ(CombineStats(a, b, 3, 0), a);
  EXPECT_EQ(CombineStats(a, b, 0, 0), b);
  // Weighted by count: (0 * 1 + 2 * 3) / 4 = 1.5 and (4 * 1 + 2 * 3) / 4 = 2.5.
  EXPECT_EQ(mergeSignatures({{0, 4}}, {{2, 2}}, 1, 3).value(), (FloatTable{{1.5f, 2.5f}}));
  EXPECT_EQ(mergeSignatures({{0, 4}}, {{2, 2}}, 0, 3).value(), (FloatTable{{2, 2}}));
  EXPECT_EQ(mergeSignatures({{0, 4}}, {{2, 2}}, 0, 0).value(), (FloatTable{{2, 2}}));
  // Signatures of unequal length have no average, so the result is empty.
  EXPECT_FALSE(mergeSignatures({{0, 4}}, {{2}}, 1, 1).has_value());
}

// One cloud type (ID 4, signature 0 on three channels, mean 0, sd 1): a
// local type at distances d gets z = d per channel.
MatchResult matchAgainstOne(const std::vector<float>& d, const FloatTable& cloudSig = {{0}, {0}, {0}}) {
  FloatTable local;
  // One value per channel against a cloud value of 0 makes the DTW distance the value itself.
  for (float v : d) local.push_back({v});
  const FloatTable st{{0, 1}, {0, 1}, {0, 1}};
  return SameSignal({cloudSig}, {local}, {st}, {st}, {2}, {2}, {4}, {-1});
}

TEST(Merge, SameSignalThresholds) {
  struct Case {
    const char* name;
    std::vector<float> d;
    bool merges;
  } cases[] = {
      {"max z 2.9", {2.9f, 2.9f, 2.9f}, true},
      {"z 5 with mean z below 2", {5, 0, 0}, true},
      {"z 5 with mean z above 2", {5, 5, 0}, false},
      {"z 7", {7, 0, 0}, false},
  };
  // At 2.9 on each channel the types merge although the mean is above 2, so the mean matters only
  // for a larger maximum: 5,0,0 has mean 1.67 and merges, 5,5,0 has 3.33 and does not.
  for (const auto& c : cases) {
    auto r = matchAgainstOne(c.d);
    if (c.merges) {
      ASSERT_EQ(r.newIDs, Ids{4}) << c.name;
      EXPECT_EQ(r.newN, Ids{4}) << c.name;
      // Both sides count 2 waves, so the merged value is halfway between 0 and the local one.
      EXPECT_FLOAT_EQ(r.newSigs[0][0][0], c.d[0] / 2) << c.name;
    } else {
      EXPECT_EQ(r.newIDs, (Ids{5, 4})) << c.name;  // new type, then the unmerged cloud type
      EXPECT_EQ(r.newStats[0], (FloatTable{{0, 1}, {0, 1}, {0, 1}})) << c.name;
    }
  }
  // Unequal lengths are never merged: the local type stays a type of its own.
  auto r = matchAgainstOne({0, 0, 0}, {{0, 0}, {0}, {0}});
  EXPECT_EQ(r.newIDs, (Ids{5, 4}));
}

TEST(Merge, CandidatesLeaveOnceMergedAndNumbering) {
  const FloatTable st{{0, 1}};
  auto two = SameSignal({{{0}}}, {{{0.5f}}, {{0.5f}}}, {st}, {st, st}, {1}, {1, 1}, {4}, {-1, -2});
  // Both local types match cloud type 4, but the first one takes it; the second becomes a new
  // type, numbered 5.
  EXPECT_EQ(two.newIDs, (Ids{4, 5}));
  auto three = SameSignal({{{0}}, {{0}}}, {{{50}}, {{60}}, {{70}}}, {st, st}, {st, st, st}, {1, 1}, {1, 1, 1},
                          {4, 9}, {-1, -2, -3});
  // New IDs continue from the highest cloud ID, 9, and the unmerged cloud types follow after them.
  EXPECT_EQ(three.newIDs, (Ids{10, 11, 12, 4, 9}));
  // New IDs never leave the range, whatever IDs the cloud lists.
  auto atTheEnd = SameSignal({{{0}}}, {{{50}}, {{60}}}, {st}, {st, st}, {1}, {1, 1}, {9999}, {-1, -2});
  // After 9999 numbering falls back to the smallest free IDs.
  EXPECT_EQ(atTheEnd.newIDs, (Ids{1, 2, 9999}));
  auto beyond = SameSignal({{{0}}}, {{{50}}}, {st}, {st}, {1}, {1}, {std::numeric_limits<int64_t>::max()}, {-1},
                           {1});
  // The extra last argument lists 1 as taken, so 2 is the smallest free ID.
  EXPECT_EQ(beyond.newIDs, (Ids{2, std::numeric_limits<int64_t>::max()}));
  // Counts from outside may be any 64-bit value: their sum saturates.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  auto counted = SameSignal({{{0}}}, {{{0}}}, {st}, {st}, {kHuge}, {kHuge}, {4}, {-1});
  ASSERT_EQ(counted.newIDs, Ids{4});
  EXPECT_EQ(counted.newN, Ids{kHuge});
  EXPECT_FLOAT_EQ(CombineStats({{2, 1}}, {{4, 1}}, kHuge, kHuge)[0][0], 3.0f);
  // No cloud statistics channels: nothing is the same.
  auto none = SameSignal({{{0}}}, {{{0}}}, {{}}, {st}, {1}, {1}, {4}, {-1});
  EXPECT_EQ(none.newIDs, (Ids{5, 4}));
}

// The ID is passed as JSON because it may be a number or a text, and the tests mix both forms.
Packet typePacket(json id, float v, int count, const char* verified) {
  return {{"ID", id},         {"FriendlyName", "Cloud name"}, {"TroubleshootingSteps", "Cloud steps"},
          {"WaveCount", count}, {"CloudVerified", verified},  {"isignored", "0"},
          {"statsCoeff", "1.0"}, {"Signature", FloatTable{{v}}},  {"Stats", FloatTable{{0, 1}}}};
}

TEST(Merge, UpdateAndCombinePacketsNumbersFromAllIDs) {
  // Cloud 20 is verified locally (not a candidate); cloud 4 is a candidate.
  PacketList cloud{typePacket(4, 0, 3, "1"), typePacket(20, 100, 5, "1")};
  PacketList local{typePacket("20", 100, 5, "1"), typePacket("-1", 0.5f, 1, "0"), typePacket("-2", 90, 1, "0")};
  Ids send;
  auto r = UpdateAndCombinePackets(cloud, local, send);
  // Local -1 lies 0.5 from cloud type 4 and merges with it, 3 + 1 = 4 waves; local -2 at 90
  // matches nothing and becomes 21.
  EXPECT_EQ(r.cloudCandidateIDs, Ids{4});
  EXPECT_EQ(r.newLocalIDs, Ids{21});  // never 5: that would meet no clash here, but 20 is known
  EXPECT_EQ(send, (Ids{4, 21}));
  ASSERT_EQ(r.cloud.size(), 3u);
  EXPECT_EQ(r.cloud[0]["WaveCount"], 4);
  EXPECT_EQ(r.cloud[0]["FriendlyName"], "Cloud name");
  EXPECT_EQ(r.cloud[2]["ID"], 21);
  ASSERT_EQ(r.local.size(), 3u);
  EXPECT_EQ(r.local[0]["ID"], "20");
  // The cloud copy keeps its own name, while the local copy of the merged type gets a generic one
  // and counts as not verified.
  EXPECT_EQ(r.local[1]["FriendlyName"], "Type 4");
  EXPECT_EQ(r.local[1]["CloudVerified"], "0");
  EXPECT_EQ(r.local[2]["ID"], 21);
}

TEST(Merge, CombineNewLocalToCloudPairsByID) {
  struct Case {
    const char* name;
    int cloudCount, localCount;
    bool merges;
  } cases[] = {{"grown, not mature", 2, 6, true}, {"mature", 2, 20, false}, {"not grown", 6, 6, false}};
  for (const auto& c : cases) {
    // The cloud list stands in another order than the local one.
    PacketList cloud{typePacket(9, 0, 1, "1"), typePacket(3, 0, c.cloudCount, "1")};
    PacketList local{typePacket("3", 4, c.localCount, "1"), typePacket("-1", 1, 1, "0")};
    local[0]["FriendlyName"] = "old";
    local[0]["TroubleshootingSteps"] = "old steps";
    MetaE metaE{{"0", "1", "Normal", "", "0", "0", "1.0"}, {"3", "6", "old", "", "1", "0", "1.0"},
                {"-1", "1", "Type -1", "", "0", "0", "1.0"}};
    Ids send;
    CombineNewLocalToCloud(cloud, local, metaE, {10}, send, false);
    // Name and steps are taken from the cloud in each case, merged or not.
    EXPECT_EQ(local[0]["FriendlyName"], "Cloud name") << c.name;
    EXPECT_EQ(metaE[1][2], "Cloud name") << c.name;
    EXPECT_EQ(metaE[1][3], "Cloud steps") << c.name;
    EXPECT_EQ(cloud[0]["WaveCount"], 1) << c.name;  // type 9 untouched
    if (c.merges) {
      EXPECT_EQ(local[0]["WaveCount"], 8) << c.name;
      EXPECT_EQ(cloud[1]["WaveCount"], 8) << c.name;
      // Weighted by count: (0 * 2 + 4 * 6) / 8 = 3.
      EXPECT_FLOAT_EQ(cloud[1]["Signature"][0][0].get<float>(), 3.0f) << c.name;
      EXPECT_EQ(send, (Ids{3, -1})) << c.name;
    } else {
      EXPECT_EQ(local[0]["WaveCount"], c.localCount) << c.name;
      EXPECT_EQ(send, Ids{-1}) << c.name;
    }
    ASSERT_EQ(cloud.size(), 3u);
    // The cloud copy keeps the temporary ID -1, also in the send list, while the local packet
    // takes the new ID 10.
    EXPECT_EQ(cloud[2]["ID"], "-1");
    EXPECT_EQ(local[1]["ID"], 10);
  }
  PacketList cloud, local{typePacket("-1", 1, 1, "0")};
  MetaE metaE;
  Ids send;
  CombineNewLocalToCloud(cloud, local, metaE, {10}, send, true);
  // With the last argument true, the new local type is not added to the cloud list.
  EXPECT_TRUE(cloud.empty());
}

}  // namespace
