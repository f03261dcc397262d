// Band messages: the JSON form, the raw rescaling with its process-wide
// scale histories, the per-address split and the channels left out.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BandPublisher.h"
#include "Tables.h"

namespace {

using namespace Cognira;

// A SplitCounter of 1 keeps the window at one sample per member, as these tests look only at
// messages. The default RunMode selects the configured channels.
RunTables tables(bool send_raw, std::vector<ChannelSettings> channels) {
  Settings s;
  s.SplitCounter = 1;
  s.SendRaw = send_raw;
  s.Channels = std::move(channels);
  return build_tables(s, RunMode{});
}

// The input address is fixed, so only the sink decides which output address a channel's message
// goes to.
ChannelSettings channel(const std::string& name, int group, const std::string& sink = "h:1") {
  return {name, group, "h:1", sink, 0.5, 0.5, 2, 5};
}

// Mirrors the shape of ctable, by group position and then member. A true entry leaves that member
// out of the messages.
std::vector<std::vector<bool>> none(const RunTables& t) {
  std::vector<std::vector<bool>> out;
  for (const auto& row : t.ctable) out.emplace_back(row.size(), false);
  return out;
}

TEST(BandPublisher, RawRescalingGoldenAndMessageForm) {
  RunTables t = tables(true, {channel("flow", 1)});
  ScaleHistories h;
  BandPublisher pub(t, h);
  std::vector<Vector> R{{0.42f}};
  auto out = pub.publish({{0.55f}}, R, {{0.30f}}, none(t),
                         [](const std::string&) { return std::optional<float>(523.7f); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].channel, "Cognira_Output_RAW");
  // Both distances are below 1 and are stretched by 1000: 0.13 above becomes 130 and 0.12 below
  // becomes 120, around the raw reading 523.7. The digits of 653.7001 are those of 32-bit
  // arithmetic, so a change in the order of operations can break this text.
  EXPECT_EQ(out[0].payload, R"({"1":{"flow":{"L":403.70004,"R":523.7,"U":653.7001}}})");
  EXPECT_EQ(out[1].channel, "Cognira_Output");
  EXPECT_EQ(out[1].payload, R"({"1":{"flow":{"L":0.3,"R":0.42,"U":0.55}}})");
}

TEST(BandPublisher, OneBandDistanceOfAtLeastOneKeepsTheScale) {
  RunTables t = tables(true, {channel("flow", 1)});
  ScaleHistories h;
  BandPublisher pub(t, h);
  std::vector<Vector> R{{0.42f}};
  auto out = pub.publish({{0.55f}}, R, {{-1}}, none(t),
                         [](const std::string&) { return std::optional<float>(523.7f); });
  // The lower distance is now 1.42, so the factor stays at 100 for both sides: 523.7 - 142 = 381.7
  // and 523.7 + 13 = 536.7.
  EXPECT_EQ(out[0].payload, R"({"1":{"flow":{"L":381.7,"R":523.7,"U":536.7}}})");
}

TEST(BandPublisher, ScaleHistoryKeepsFirstValueAndIsCutAfterTen) {
  RunTables t = tables(true, {channel("flow", 1)});
  ScaleHistories h;
  BandPublisher pub(t, h);
  float raw = 52000;
  auto lookup = [&raw](const std::string&) { return std::optional<float>(raw); };
  std::vector<Vector> R{{5}};
  auto first = pub.publish({{7}}, R, {{3}}, none(t), lookup);
  // A distance of 2 on each side is stretched by 10000, giving 20000 around 52000.
  EXPECT_EQ(first[0].payload, R"({"1":{"flow":{"L":32000,"R":52000,"U":72000}}})");
  raw = 5;
  // Together with the call above this makes ten publishes, which fill the history without cutting
  // it.
  for (int i = 2; i <= 10; ++i) (void)pub.publish({{7}}, R, {{3}}, none(t), lookup);
  EXPECT_EQ(h.high[0][0].size(), 10u);
  auto eleventh = pub.publish({{7}}, R, {{3}}, none(t), lookup);
  // The eleventh publish cuts the history to a single entry, and that is the 10000 of the first
  // reading, not a scale that fits the later readings of 5.
  EXPECT_EQ(h.high[0][0], (Vector{10000}));
  EXPECT_EQ(h.low[0][0].size(), 1u);
  // The kept scale still applies although the reading is 5: 5 - 20000 = -19995 and 5 + 20000 =
  // 20005.
  EXPECT_EQ(eleventh[0].payload, R"({"1":{"flow":{"L":-19995,"R":5,"U":20005}}})");
  (void)pub.publish({{7}}, R, {{3}}, none(t), lookup);
  EXPECT_EQ(h.high[0][0].size(), 2u);
  // A later run of the same process keeps the histories.
  BandPublisher again(t, h);
  // The histories belong to the caller, and constructing another publisher on them must not clear
  // them.
  EXPECT_EQ(h.high[0][0].size(), 2u);
}

TEST(BandPublisher, ZeroSampleBecomesOneThousandthOnlyWithRaw) {
  for (bool send_raw : {true, false}) {
    RunTables t = tables(send_raw, {channel("flow", 1)});
    ScaleHistories h;
    BandPublisher pub(t, h);
    std::vector<Vector> R{{0}};
    auto out = pub.publish({{1}}, R, {{-1}}, none(t),
                           [](const std::string&) { return std::optional<float>(2.0f); });
    EXPECT_EQ(out.size(), send_raw ? 2u : 1u);
    EXPECT_EQ(out.back().payload, send_raw ? R"({"1":{"flow":{"L":-1,"R":0.001,"U":1}}})"
                                           : R"({"1":{"flow":{"L":-1,"R":0,"U":1}}})");
    // R is passed by reference and the replacement is written back, so the caller sees 0.001 too.
    // Without raw output the sample stays 0.
    EXPECT_EQ(R[0][0], send_raw ? 0.001f : 0.0f);
  }
}

TEST(BandPublisher, AddressesGroupOrderNumberFormsAndLeftOutChannels) {
  RunTables t = tables(true, {channel("a", 2), channel("b", 10), channel("c", 2, "h:2"),
                              channel("d", 10, "h:2")});
  ScaleHistories h;
  BandPublisher pub(t, h);
  // groupPool [2, 10]: group 2 holds a (address 0) and c (address 1),
  // group 10 holds b (address 0) and d (address 1).
  std::vector<Vector> R{{21, 1.5e21f}, {1e-7f, 0.9f}};
  const float inf = std::numeric_limits<float>::infinity();
  auto skip = none(t);
  skip[1][1] = true;  // d: no value yet
  // Three causes of omission meet here: the mask drops d, the infinite upper band drops b, and the
  // missing raw readings drop b and c from the raw form. Address 0 is left with a in both forms
  // and address 1 with c in the plain form only.
  auto out = pub.publish({{21, 1.5e21f}, {inf, 1}}, R, {{21, 1.5e21f}, {0, 0}}, skip,
                         [](const std::string& name) {
                           return name == "a" ? std::optional<float>(21) : std::nullopt;
                         });
  // The raw message of address 1 would hold nothing: it is not sent.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].pool, 0u);
  EXPECT_EQ(out[0].channel, "Cognira_Output_RAW");
  EXPECT_EQ(out[0].payload, R"({"2":{"a":{"L":21,"R":21,"U":21}}})");
  EXPECT_EQ(out[1].channel, "Cognira_Output");
  EXPECT_EQ(out[1].payload, R"({"2":{"a":{"L":21,"R":21,"U":21}}})");  // b's U is not finite
  EXPECT_EQ(out[2].pool, 1u);
  EXPECT_EQ(out[2].payload, R"({"2":{"c":{"L":1.5e+21,"R":1.5e+21,"U":1.5e+21}}})");
  // Group "10" sorts before "2" as text.
  R = {{21, 3}, {1e-7f, 0.9f}};
  out = pub.publish({{21, 3}, {1, 1}}, R, {{21, 3}, {0, 0}}, none(t),
                    [](const std::string&) { return std::nullopt; });
  // With no raw reading for any channel no raw message is sent, which leaves one plain message per
  // address.
  ASSERT_EQ(out.size(), 2u);
  // Keys are ordered as text, and "1" comes before "2", although groupPool lists group 2 first.
  // The reading of b also fixes the exponent form 1e-7, without padding zeros.
  EXPECT_EQ(out[0].payload, R"({"10":{"b":{"L":0,"R":1e-7,"U":1}},"2":{"a":{"L":21,"R":21,"U":21}}})");
  // Every channel left out (no value yet, or stale): no message at all.
  std::vector<std::vector<bool>> all(2, std::vector<bool>(2, true));
  EXPECT_TRUE(pub.publish({{21, 3}, {1, 1}}, R, {{21, 3}, {0, 0}}, all,
                          [](const std::string&) { return std::optional<float>(1); })
                  .empty());
  // A group whose channels are all left out is not in the message.
  all[0] = {false, false};
  // Only group 2 is let in again, so both addresses must carry the key "2" alone, with no empty
  // object for group 10.
  out = pub.publish({{21, 3}, {1, 1}}, R, {{21, 3}, {0, 0}}, all, [](const std::string&) { return std::nullopt; });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, R"({"2":{"a":{"L":21,"R":21,"U":21}}})");
  EXPECT_EQ(out[1].payload, R"({"2":{"c":{"L":3,"R":3,"U":3}}})");
}

}  // namespace

namespace {

using namespace Cognira;

TEST(BandPublisher, RawRescalingBeyondTheFloatRangeLeavesOnlyThatChannelOut) {
  RunTables t = tables(true, {channel("big", 1), channel("flow", 1)});
  ScaleHistories h;
  BandPublisher pub(t, h);
  std::vector<Vector> R{{5, 5}};
  auto out = pub.publish({{7, 7}}, R, {{3, 3}}, none(t), [](const std::string& name) {
    // 3e38 is itself a valid float, but the limit is about 3.4e38, so adding the stretched
    // distance overflows.
    return std::optional<float>(name == "big" ? 3e38f : 52000.0f);
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, R"({"1":{"flow":{"L":32000,"R":52000,"U":72000}}})");
  // The plain message does not use the raw reading, so it still carries both channels.
  EXPECT_EQ(out[1].payload,
            R"({"1":{"big":{"L":3,"R":5,"U":7},"flow":{"L":3,"R":5,"U":7}}})");
}

}  // namespace
