// The strict decoders of the inbound bands and health results: case-blind
// keys, later duplicates, null, and the values that fail a whole message.
#include <gtest/gtest.h>

#include <string>

#include "Readers.h"

namespace Dispatra {
namespace {

TEST(Readers, BandsDecodeInMessageOrderWithCaseBlindFieldNames) {
  auto bands = decode_cognira(
      R"({"2":{"b":{"u":10,"r":5,"l":0}},"1":{"a":{"U":0.1,"R":null,"L":-1,"X":"skip"},)"
      R"("a":{"U":7,"U":8}}})");
  ASSERT_TRUE(bands) << bands.error().text;
  const Cognira& c = bands.value();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].first, "2");
  EXPECT_EQ(c[0].second[0].second.U, 10.0f);
  EXPECT_EQ(c[0].second[0].second.R, 5.0f);
  // A repeated channel replaces the earlier band whole; in a band the later key wins.
  ASSERT_EQ(c[1].second.size(), 1u);
  EXPECT_EQ(c[1].second[0].second.U, 8.0f);
  EXPECT_EQ(c[1].second[0].second.L, 0.0f);

  auto empty = decode_cognira("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().empty());
}

TEST(Readers, AGroupOfManyChannelsKeepsFirstPlacesAndLaterBands) {
  // Far more channels than any machine has, each named twice: the second
  // band replaces the first in the first one's place.
  constexpr int kChannels = 50000;
  std::string text = R"({"1":{)";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kChannels; ++i) {
      if (pass + i > 0) text += ',';
      text.append("\"c").append(std::to_string(i)).append("\":{\"U\":");
      text.append(std::to_string(pass * kChannels + i)).append("}");
    }
  }
  text += R"(},"2":{},"1":{"c7":{"R":1},"c3":{"R":2}}})";
  ASSERT_LT(text.size(), kMaxMessageBytes);
  auto bands = decode_cognira(text);
  ASSERT_TRUE(bands) << bands.error().text;
  const Cognira& c = bands.value();
  // A repeated group replaces the earlier one whole, in its place.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].first, "1");
  ASSERT_EQ(c[0].second.size(), 2u);
  EXPECT_EQ(c[0].second[0].first, "c7");
  EXPECT_EQ(c[0].second[1].second.R, 2.0f);
  EXPECT_EQ(c[1].first, "2");

  auto once = decode_cognira(text.substr(0, text.find(R"(,"2":)")) + "}");
  ASSERT_TRUE(once) << once.error().text;
  const ChannelData& channels = once.value().at(0).second;
  ASSERT_EQ(channels.size(), static_cast<std::size_t>(kChannels));
  for (int i : {0, 1, 4999, kChannels - 1}) {
    EXPECT_EQ(channels[static_cast<std::size_t>(i)].first, std::string("c").append(std::to_string(i)));
    EXPECT_EQ(channels[static_cast<std::size_t>(i)].second.U, static_cast<float>(kChannels + i));
  }
}

TEST(Readers, ResultsDecodeEveryFieldAndNullLeavesZero) {
  auto groups = decode_analyra(
      R"([{"groupid":2,"HealthScore":0.92,"dtm":30,"RL":400,"DutyRate":0.5,)"
      R"("AbnormalChannels":null,"RootCause":{"classification":"Bearing","Confidence":0.8734,)"
      R"("TroubleshootingSteps":"check","JsonText":"{}","IsIgnored":1},"Other":[1]},null])");
  ASSERT_TRUE(groups) << groups.error().text;
  ASSERT_EQ(groups.value().size(), 2u);
  const GroupData& g = groups.value()[0];
  EXPECT_EQ(g.GroupId, 2);
  EXPECT_EQ(g.HealthScore, 0.92);
  EXPECT_EQ(g.DTM, 30);
  EXPECT_EQ(g.RL, 400);
  EXPECT_EQ(g.DutyRate, 0.5);
  EXPECT_TRUE(g.AbnormalChannels.empty());
  EXPECT_EQ(g.RootCause.Classification, "Bearing");
  EXPECT_EQ(g.RootCause.Confidence, 0.8734);
  EXPECT_EQ(g.RootCause.JsonText, "{}");
  EXPECT_EQ(g.RootCause.IsIgnored, 1);
  EXPECT_EQ(groups.value()[1].GroupId, 0);
}

TEST(Readers, AValueOfTheWrongTypeFailsTheWholeMessage) {
  const char* bad_bands[] = {
      R"({"1":{"a":{"U":1e999,"R":0,"L":0}}})",  // no number the parser can hold
      R"({"1":{"a":{"U":"1","R":0,"L":0}}})",   // text for a number
      R"({"1":{"a":[1,2,3]}})",
      R"({"1":[]})",
      R"([])",
      "",
      "{",
  };
  for (const char* text : bad_bands) EXPECT_FALSE(decode_cognira(text)) << text;

  const char* bad_results[] = {
      R"([{"GroupId":1.5}])",           // a fraction in an integer
      R"([{"GroupId":1e2}])",           // an exponent in an integer
      R"([{"GroupId":4294967296}])",    // beyond 32 bits
      R"([{"HealthScore":"0.5"}])",
      R"([{"RootCause":{"IsIgnored":true}}])",
      R"([{"AbnormalChannels":[1]}])",
      R"({"GroupId":1})",
  };
  for (const char* text : bad_results) EXPECT_FALSE(decode_analyra(text)) << text;

  EXPECT_FALSE(decode_analyra(std::string(kMaxMessageBytes + 1, ' ')));
}

// A number of the right type that cannot be what it stands for drops only
// its channel, its group record or its one result, and is counted.
TEST(Readers, NumbersOutOfRangeDropOnlyWhatCarriesThem) {
  Dropped dropped;
  auto bands = decode_cognira(
      R"({"1":{"a":{"U":1e39,"R":0,"L":0},"b":{"U":1,"R":0.5,"L":0}},"2":{"c":{"R":-1e300}}})",
      &dropped);
  ASSERT_TRUE(bands) << bands.error().text;
  ASSERT_EQ(bands.value().size(), 2u);
  ASSERT_EQ(bands.value()[0].second.size(), 1u);
  EXPECT_EQ(bands.value()[0].second[0].first, "b");
  EXPECT_TRUE(bands.value()[1].second.empty());
  EXPECT_EQ(dropped.values, 2u);
  EXPECT_EQ(dropped.first, "bands[1][a].U is not within single precision");

  dropped = {};
  auto groups = decode_analyra(
      R"([{"GroupId":1,"HealthScore":1e307},{"GroupId":2,"HealthScore":0.5},)"
      R"({"GroupId":3,"HealthScore":-0.01},{"GroupId":4,"RootCause":{"Confidence":1.5}},)"
      R"({"GroupId":5,"HealthScore":1,"RootCause":{"Confidence":0}},{"GroupId":6,"DTM":-1e308}])",
      &dropped);
  ASSERT_TRUE(groups) << groups.error().text;
  std::vector<int> ids;
  for (const auto& g : groups.value()) ids.push_back(g.GroupId);
  EXPECT_EQ(ids, (std::vector<int>{2, 5, 6}));
  EXPECT_EQ(dropped.values, 3u);
  EXPECT_EQ(dropped.first, "results[0].HealthScore is not within 0 to 1");

  Dropped cv;
  auto refused = decode_cv(R"({"ImageID":"x","QualityScore":1.2})", &cv);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "result.QualityScore is not within 0 to 1");
  EXPECT_EQ(cv.values, 1u);
  Dropped none;
  EXPECT_FALSE(decode_cv(R"({"ImageID":7})", &none));
  EXPECT_EQ(none.values, 0u);
}

// However often a results message names a group, it is taken once: the
// first record of it.
TEST(Readers, AGroupNamedManyTimesIsTakenOnce) {
  std::string text = R"([{"GroupId":1,"HealthScore":0.5},{"GroupId":2})";
  for (int i = 0; i < 100000; ++i) text += R"(,{"GroupId":1,"HealthScore":0.9})";
  text += "]";
  Dropped dropped;
  auto groups = decode_analyra(text, &dropped);
  ASSERT_TRUE(groups) << groups.error().text;
  ASSERT_EQ(groups.value().size(), 2u);
  EXPECT_EQ(groups.value()[0].HealthScore, 0.5);
  EXPECT_EQ(groups.value()[1].GroupId, 2);
  EXPECT_EQ(dropped.repeats, 100000u);
  EXPECT_EQ(dropped.values, 0u);
}

}  // namespace
}  // namespace Dispatra
