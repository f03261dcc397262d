#include "SafeRedis_Core/BusKey.h"

#include <gtest/gtest.h>

#include <algorithm>

using SafeRedis::Custom_merge;
using SafeRedis::cut_in_four;
using SafeRedis::generate_key;

namespace {

const std::string kApiKey = "0123456789abcdef0123456789abcdef0123";  // 36 bytes
const std::string kDeviceId = "aa:bb:cc:dd:ee:ff_NexiloPlus";        // 28 bytes

TEST(BusKey, CutsInFourByTheHalvingRule) {
  using Parts = std::array<std::string, 4>;
  EXPECT_EQ(cut_in_four("abcdefghijklm"), (Parts{"abc", "def", "ghi", "jklm"}));  // 6 | 7
  EXPECT_EQ(cut_in_four("abcdefgh"), (Parts{"ab", "cd", "ef", "gh"}));
  EXPECT_EQ(cut_in_four("abc"), (Parts{"", "a", "b", "c"}));
  EXPECT_EQ(cut_in_four(""), (Parts{"", "", "", ""}));
}

// The layout may never change: enciphered model files and every program of
// an agent depend on it. These vectors pin it.
TEST(BusKey, GoldenVectors) {
  EXPECT_EQ(generate_key(kApiKey, kDeviceId),
            "a4b5c6d7e8fx0e1N3_2f1f0:f2e3d4c5b6a7a8:9babc::cd0d1:2e3e");
  EXPECT_EQ(generate_key("abc", "02:00:00:00:00:0a_CV"), "0:a0_0C:V0000::02b0:a0c00:20");
  EXPECT_EQ(generate_key("", "_NexiloPlus"), "lNuPsoNl_e_xi");
  EXPECT_EQ(generate_key("", ""), "");
}

TEST(BusKey, LengthIsTheJoinedLengthCappedAtFiftySix) {
  // 36 + 28 + floor(28 / 4) = 71 bytes joined, the last 56 kept.
  EXPECT_EQ(generate_key(kApiKey, kDeviceId).size(), 56u);
  // 92 + 22 + 5 = 119, 93 + 22 + 5 = 120: cut to 56 as well.
  EXPECT_EQ(generate_key(std::string(93, 'k'), std::string(22, 'd')).size(), 56u);
  // Short inputs: no cut.
  EXPECT_EQ(generate_key("abc", "02:00:00:00:00:0a_CV").size(), 3u + 20u + 5u);
  EXPECT_EQ(generate_key("xyz", "").size(), 3u);
  // The key depends on both inputs, also on the machine-specific tail of the
  // hardware address when the API key is long.
  EXPECT_NE(generate_key(std::string(90, 'k'), "aa:bb:cc:dd:ee:ff_NexiloPlus"),
            generate_key(std::string(90, 'k'), "aa:bb:cc:dd:ee:fe_NexiloPlus"));
  EXPECT_NE(generate_key(kApiKey, kDeviceId), generate_key(kApiKey + "x", kDeviceId));
}

TEST(BusKey, MergeInterleavesTheHalves) {
  EXPECT_EQ(Custom_merge("abcdef"), "adbecf");
  EXPECT_EQ(Custom_merge("abcde"), "acbde");  // odd: ends with the second half's last byte
  EXPECT_EQ(Custom_merge("a"), "a");
  EXPECT_EQ(Custom_merge(""), "");
  std::string in = "The quick brown fox jumps over the lazy dog!";
  std::string out = Custom_merge(in);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(std::is_permutation(in.begin(), in.end(), out.begin()));
  std::string odd = in + "Z";
  EXPECT_EQ(Custom_merge(odd).back(), 'Z');
}

}  // namespace
