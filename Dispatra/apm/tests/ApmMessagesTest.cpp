// The sync envelope of band records and the async envelope of health
// records and alerts, built from decoded messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>

#include "ApmMessages.h"
#include "ChannelIndex.h"
#include "DetectionFixture.h"
#include "support/ManualClock.h"

namespace Dispatra {
namespace {

TEST(SyncMessage, OneBandRecordPerConfiguredChannelWithTheChannelsOwnGroup) {
  const auto config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Notes notes;
  // "a" also stands under group 2: its record still carries group 1.
  Cognira bands{{"1", {{"a", {10, 5, 0}}, {"zz", {1, 1, 1}}}}, {"2", {{"a", {0.1f, 0, -2}}}}};
  auto msg = create_apm_sync_message(bands, config, "dev", clock, notes);
  ASSERT_EQ(msg.records.size(), 2u);
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "Channel name not found in configuration file. Received by Cognira "
                        "Channel Name: zz"));
  auto text = encode(msg);
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value(),
            R"({"apikey":null,"feedid":null,"identifier":{"device_id":"dev"},)"
            R"("channel_definition_id":"Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=","feed":[)"
            R"({"device_id":"dev","edge_datetime":"2023-11-14T22:13:20.000Z","host_device_id":"",)"
            R"("gateway_id":"","use_case_id":"apm","sensor_id":"c7","sensor_name":"Sensor a",)"
            R"("latitude":52.5,"longitude":-1.25,"unix_time":0,"time_span":0,"upper_bound":10,)"
            R"("normalized_value":5,"lower_bound":0,"machine_usage_time":0,"temp_1":0,"temp_2":0,)"
            R"("temp_3":"","temp_4":0,"location_name":"Hall 2","device_os":"linux","group_id":1,)"
            R"("group_name":"Pump","rank":1},)"
            R"({"device_id":"dev","edge_datetime":"2023-11-14T22:13:20.000Z","host_device_id":"",)"
            R"("gateway_id":"","use_case_id":"apm","sensor_id":"c7","sensor_name":"Sensor a",)"
            R"("latitude":52.5,"longitude":-1.25,"unix_time":0,"time_span":0,)"
            R"("upper_bound":0.10000000149011612,"normalized_value":0,"lower_bound":-2,)"
            R"("machine_usage_time":0,"temp_1":0,"temp_2":0,"temp_3":"","temp_4":0,)"
            R"("location_name":"Hall 2","device_os":"linux","group_id":1,"group_name":"Pump",)"
            R"("rank":1}]})");
  EXPECT_TRUE(create_apm_sync_message({}, config, "dev", clock, notes).records.empty());
}

// A stale channel is left out of its group's map: it gets no band record.
TEST(SyncMessage, AChannelMissingFromTheMessageGetsNoRecord) {
  const auto config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Notes notes;
  auto msg = create_apm_sync_message({{"1", {{"b", {10, 5, 0}}}}}, config, "dev", clock, notes);
  ASSERT_EQ(msg.records.size(), 1u);
  EXPECT_EQ(msg.records[0].sensor_id, "c8");
  EXPECT_TRUE(notes.lines.empty());
}

// A band message naming a configured channel under thousands of groups
// (one record each) is cut where the envelope reaches its limit; the
// records past it are counted, not built.
TEST(SyncMessage, ABandMessageOfManyGroupsIsCutAtTheLimit) {
  const auto config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Notes notes;
  Cognira bands;
  for (int g = 0; g < 90000; ++g) bands.push_back({std::to_string(g), {{"a", {10, 5, 0}}}});
  auto msg = create_apm_sync_message(bands, config, "dev", clock, notes);
  auto text = encode(msg);
  ASSERT_TRUE(text);
  EXPECT_LE(text.value().size(), kMaxPublishedBytes);
  EXPECT_GT(text.value().size(), kMaxPublishedBytes - 1000);
  const std::string kept = std::to_string(msg.records.size());
  EXPECT_TRUE(notes.has(Notes::Level::Warning, "The APM_SYNC_JSON message is cut to its first " + kept +
                                                   " band records of 90000: the limit is 1048576 bytes"));
  notes = {};
  auto small = create_apm_sync_message(bands, config, "dev", clock, notes, 2000);
  auto small_text = encode(small);
  ASSERT_TRUE(small_text);
  EXPECT_LE(small_text.value().size(), 2000u);
  ASSERT_FALSE(small.records.empty());
  small.records.push_back(small.records.back());  // one more would not have fitted
  EXPECT_GT(encode(small).value().size(), 2000u);
}

// The message a task writes in one go beside the records built, then
// encoded: the same text, counts and notes.
void expect_same_message(const Support::Result<Encoded>& once, const Notes& once_notes,
                         const Support::Result<Encoded>& two, const Notes& two_notes, int round) {
  ASSERT_TRUE(once);
  ASSERT_TRUE(two);
  EXPECT_EQ(once.value().text, two.value().text) << round;
  EXPECT_EQ(once.value().kept, two.value().kept) << round;
  EXPECT_EQ(once.value().total, two.value().total) << round;
  EXPECT_EQ(once_notes.lines, two_notes.lines) << round;
}

// The sync task writes each record once straight into the message text:
// the same bytes, counts and notes as the records built, then encoded.
TEST(SyncMessage, TheTextWrittenOnceIsTheTextOfTheRecordsBuiltThenEncoded) {
  const auto config = testing_config::two_groups();
  const ChannelIndex index(config);
  TestSupport::ManualClock clock;
  std::mt19937_64 engine(20261217);
  const char* const names[] = {"a", "b", "c", "d", "e", "zz", "ghost\n", "a"};
  for (int round = 0; round < 300; ++round) {
    Cognira bands;
    const int groups = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 400 : 6)(engine);
    for (int g = 0; g < groups; ++g) {
      ChannelData channels;
      const int n = std::uniform_int_distribution<int>(0, 6)(engine);
      for (int c = 0; c < n; ++c) {
        auto value = [&] { return static_cast<float>(std::uniform_real_distribution<double>(-1e3, 1e3)(engine)); };
        channels.emplace_back(names[std::uniform_int_distribution<int>(0, 7)(engine)],
                              ChannelAiOutput{value(), value(), round % 3 ? value() : 0.0f});
      }
      bands.emplace_back(std::to_string(g + 1), std::move(channels));
    }
    const std::size_t limits[] = {kMaxPublishedBytes, 150, 500, 700, 2000, 20000};
    const std::size_t limit = limits[std::uniform_int_distribution<int>(0, 5)(engine)];
    BandEntries entries;
    index.resolve(bands, entries);
    Notes once_notes, two_notes;
    auto once = encode_apm_sync_message(bands, entries, config, "dev", clock, once_notes, limit);
    auto two = encode_within(create_apm_sync_message(bands, entries, config, "dev", clock, two_notes, limit), limit);
    expect_same_message(once, once_notes, two, two_notes, round);
    if (::testing::Test::HasFailure()) return;
  }
}

class AsyncMessage : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  MQTTMsg<asyncMsg> build(const Analyra& groups) {
    notes = {};
    return create_apm_async_message(groups, config, "dev", window, alerts, clock, notes);
  }
  static GroupData group(int id, double score) {
    GroupData g;
    g.GroupId = id;
    g.HealthScore = score;
    g.DTM = 30;
    g.RL = 400;
    g.DutyRate = 0.5;
    return g;
  }
  static std::vector<std::string> kinds(const MQTTMsg<asyncMsg>& m) {
    std::vector<std::string> out;
    for (const auto& r : m.records) out.push_back(std::to_string(r.group_id) + ":" + r.message_type);
    return out;
  }
  Configuration::ConfigStruct config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  Type ids{clock};
  HealthScoreQueue window{10};
  HealthAlerting alerts{window, ids};
  Notes notes;
};

TEST_F(AsyncMessage, AFirstHealthyMessageGivesTheSixValueRecordsAndNoAlert) {
  auto msg = build({group(1, 0.92)});
  ASSERT_EQ(kinds(msg), (std::vector<std::string>{"1:HealthScore", "1:DTM", "1:RL", "1:Duty",
                                                   "1:DeviceName", "1:InactiveStatus"}));
  EXPECT_TRUE(notes.has(Notes::Level::Warning, "Alert not triggered: [DHS]"));
  auto text = encode(msg);
  ASSERT_TRUE(text);
  const std::string head =
      R"({"apikey":null,"feedid":null,"identifier":{"device_id":"dev"},)"
      R"("channel_definition_id":"Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=","feed":[)"
      R"({"device_id":"dev","edge_datetime":"2023-11-14T22:13:20.000Z","use_case_id":"apm",)"
      R"("sensor_id":"","sensor_name":"","current_value":0,"upper_value":0,"lower_value":0,)"
      R"("message_type":"HealthScore","number_value":92,"text_value":"","group_id":1,)"
      R"("group_name":"Pump","rank":0,"type":"","severity":"","text_json":""},)";
  EXPECT_EQ(text.value().substr(0, head.size()), head);
  EXPECT_EQ(msg.records[1].number_value, 30);
  EXPECT_EQ(msg.records[2].number_value, 400);
  EXPECT_EQ(msg.records[3].number_value, 0.5);
  EXPECT_EQ(msg.records[4].text_value, "Press 7");
  EXPECT_EQ(msg.records[5].number_value, 30);
}

TEST_F(AsyncMessage, AlertRecordsComeFirstWithTheirValues) {
  (void)build({group(1, 0.9)});
  auto alert = build({group(1, 0.55)});  // delta 35 "high" < score "critical": score alert
  ASSERT_EQ(alert.records.size(), 7u);
  const asyncMsg& a = alert.records[0];
  EXPECT_EQ(a.message_type, "QVXAlert");
  EXPECT_EQ(a.severity, "critical");
  EXPECT_EQ(a.current_value, 0.55);
  EXPECT_EQ(a.upper_value, 0.55);
  EXPECT_EQ(a.lower_value, 0.55);
  EXPECT_EQ(a.sensor_name, "Unknown");
  EXPECT_EQ(a.type, "November142023_0_1_HS_Healthscore");
  EXPECT_NEAR(alert.records[1].number_value, 55, 1e-9);

  auto back = build({group(1, 0.95)});
  ASSERT_EQ(back.records.size(), 7u);
  EXPECT_EQ(back.records[0].text_value, "Device is currently operating in normal state");
  EXPECT_EQ(back.records[0].current_value, 100);
  EXPECT_EQ(back.records[0].upper_value, 100);
  EXPECT_EQ(back.records[0].lower_value, 100);
  EXPECT_EQ(back.records[0].type, "N/A");
  EXPECT_EQ(back.records[0].sensor_name, "N/A");
  EXPECT_EQ(back.records[0].number_value, 0);

  GroupData rc = group(2, 0.9);
  rc.RootCause.Classification = "Bearing";
  rc.RootCause.Confidence = 0.66666;
  rc.RootCause.JsonText = R"({"t":1})";
  (void)build({group(2, 0.9)});
  auto cause = build({rc});
  ASSERT_EQ(cause.records.size(), 7u);
  EXPECT_EQ(cause.records[0].number_value, 66.67);
  EXPECT_EQ(cause.records[0].text_json, R"({"t":1})");
  EXPECT_EQ(cause.records[0].sensor_name, "Bearing");
}

TEST_F(AsyncMessage, GroupsKeepMessageOrderAndUnknownGroupsAreSkipped) {
  (void)build({group(2, 0.9), group(1, 0.9)});
  auto msg = build({group(2, 0.5), group(7, 0.5), group(1, 0.9)});
  EXPECT_EQ(kinds(msg), (std::vector<std::string>{
                            "2:QVXAlert", "2:HealthScore", "2:DTM", "2:RL", "2:Duty",
                            "2:DeviceName", "2:InactiveStatus", "1:HealthScore", "1:DTM", "1:RL",
                            "1:Duty", "1:DeviceName", "1:InactiveStatus"}));
  EXPECT_TRUE(notes.has(Notes::Level::Info,
                        "Group doesn't exists in config. Err: Unable to find the Group Id 7"));
  EXPECT_EQ(window.size(7), 0u);
  EXPECT_TRUE(build({group(7, 0.5)}).records.empty());
  EXPECT_TRUE(build({}).records.empty());
}

// A group left out of a results message (all its channels stale) gets no
// record and no alert, and its window and alert state wait as they were.
TEST_F(AsyncMessage, AGroupAbsentFromTheResultsGetsNothingAndKeepsItsState) {
  (void)build({group(1, 0.9), group(2, 0.9)});
  auto alert = build({group(1, 0.5), group(2, 0.9)});
  ASSERT_EQ(alert.records.front().message_type, "QVXAlert");
  ASSERT_EQ(alert.records.front().group_id, 1);
  for (int i = 0; i < 5; ++i) {
    auto msg = build({group(2, 0.95)});
    for (const auto& r : msg.records) EXPECT_EQ(r.group_id, 2) << r.message_type;
  }
  EXPECT_EQ(window.size(1), 2u);
  EXPECT_TRUE(alerts.anomalous(1));
  EXPECT_TRUE(build({}).records.empty());
  // Back with a healthy score: its return to normal, as if it had not gone.
  auto back = build({group(1, 0.95)});
  ASSERT_FALSE(back.records.empty());
  EXPECT_EQ(back.records.front().text_value, "Device is currently operating in normal state");
}

// A group whose outside texts would take the message beyond its limit is
// refused before its score enters the window; the other groups go out.
TEST_F(AsyncMessage, AGroupTooLargeToSendIsRefusedBeforeItChangesAnything) {
  GroupData big = group(1, 0.5);
  big.RootCause.Classification = "Bearing";
  big.RootCause.JsonText = std::string(200000, '<');  // six bytes each once escaped
  auto msg = build({big, group(2, 0.9)});
  EXPECT_EQ(kinds(msg), (std::vector<std::string>{"2:HealthScore", "2:DTM", "2:RL", "2:Duty",
                                                   "2:DeviceName", "2:InactiveStatus"}));
  EXPECT_TRUE(notes.has(Notes::Level::Warning,
                        "The records of group 1 are left out: with them the message could pass "
                        "1048576 bytes"));
  EXPECT_EQ(window.size(1), 0u);
  EXPECT_TRUE(ids.entry("1_HS").Id.empty());
  // Under the limit the same group goes through with its root-cause alert.
  big.RootCause.JsonText = std::string(100000, '<');
  auto sent = build({big});
  ASSERT_EQ(sent.records.size(), 7u);
  EXPECT_EQ(sent.records[0].text_value, "The Device is experiencing Bearing Error Confidence (0.00%)");
  auto text = encode(sent);
  ASSERT_TRUE(text);
  EXPECT_LE(text.value().size(), kMaxPublishedBytes);
}

// The async task writes each value record once: the same bytes, counts and
// notes as the records built, then encoded, and the same alert state after
// each message (two stacks of state fed the same stream side by side).
TEST(AsyncMessageText, TheTextWrittenOnceIsTheTextOfTheRecordsBuiltThenEncoded) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const Configuration::ConfigStruct config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  struct Stack {
    explicit Stack(const Support::Clock& clock) : ids(clock) {}
    Type ids;
    HealthScoreQueue window{10};
    HealthAlerting alerts{window, ids};
  };
  Stack once_state(clock), two_state(clock);
  std::mt19937_64 engine(20261217);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine); };
  const char* const classes[] = {"", "Normal", "Bearing", "Type -1"};
  for (int round = 0; round < 400; ++round) {
    clock.advance(std::chrono::seconds(1 + pick(120)));
    Analyra groups;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      GroupData g;
      g.GroupId = 1 + pick(3);  // 3 is not configured
      g.HealthScore = pick(4) == 0 ? 0.2 + 0.1 * pick(5) : 0.8 + 0.05 * pick(5);
      g.DTM = pick(100);
      g.RL = pick(1000) * 0.5;
      g.DutyRate = pick(100) / 100.0;
      g.RootCause.Classification = classes[pick(4)];
      g.RootCause.Confidence = pick(101) / 100.0;
      g.RootCause.JsonText = std::string(static_cast<std::size_t>(pick(4) * pick(600)), '<');
      groups.push_back(g);
    }
    const std::size_t limits[] = {kMaxPublishedBytes, 1500, 3000, 6000, 12000};
    const std::size_t limit = limits[pick(5)];
    Notes once_notes, two_notes;
    auto once = encode_apm_async_message(groups, config, "dev", once_state.window, once_state.alerts,
                                         clock, once_notes, limit);
    auto two = encode_within(create_apm_async_message(groups, config, "dev", two_state.window,
                                                      two_state.alerts, clock, two_notes, limit),
                             limit);
    expect_same_message(once, once_notes, two, two_notes, round);
    for (int id : {1, 2}) EXPECT_EQ(once_state.window.size(id), two_state.window.size(id)) << round;
    if (::testing::Test::HasFailure()) return;
  }
}

// A text exactly the limit long keeps the record that ends it; one byte
// less and that record goes. The groups' records are weighed against the
// limit with room for the widest alert, so the cut falls inside a message
// only past a group with a value that has no JSON form (it is not weighed
// whole): here its duty rate, so the cut lands on one of its first records,
// ahead of the one that cannot be written.
TEST(AsyncMessageText, ATextExactlyTheLimitLongKeepsItsLastRecordAndOneByteLessDropsIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const Configuration::ConfigStruct config = testing_config::two_groups();
  TestSupport::ManualClock clock;
  struct Stack {
    explicit Stack(const Support::Clock& clock) : ids(clock) {}
    Type ids;
    HealthScoreQueue window{10};
    HealthAlerting alerts{window, ids};
  };
  auto group = [](int id, double duty) {
    GroupData g;
    g.GroupId = id;
    g.HealthScore = 0.9;
    g.DTM = 30;
    g.RL = 400;
    g.DutyRate = duty;
    return g;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Analyra groups;
    std::size_t kept;  // the records of the text exactly the limit long
  };
  const Case cases[] = {{{group(1, nan)}, 1}, {{group(1, nan)}, 2}, {{group(2, 0.5), group(1, nan)}, 8}};
  for (const Case& c : cases) {
    Stack probe(clock);
    Notes probe_notes;
    auto built = create_apm_async_message(c.groups, config, "dev", probe.window, probe.alerts, clock, probe_notes,
                                          kMaxPublishedBytes);
    ASSERT_GT(built.records.size(), c.kept + 1);
    built.records.resize(c.kept);
    auto exact = encode_within(built, kMaxPublishedBytes);
    ASSERT_TRUE(exact);
    for (std::size_t less : {0u, 1u}) {
      const std::size_t limit = exact.value().text.size() - less;
      SCOPED_TRACE(std::to_string(c.kept) + " records, limit " + std::to_string(limit));
      Stack once_state(clock), two_state(clock);
      Notes once_notes, two_notes;
      auto once = encode_apm_async_message(c.groups, config, "dev", once_state.window, once_state.alerts, clock,
                                           once_notes, limit);
      auto two = encode_within(create_apm_async_message(c.groups, config, "dev", two_state.window, two_state.alerts,
                                                        clock, two_notes, limit),
                               limit);
      expect_same_message(once, once_notes, two, two_notes, static_cast<int>(less));
      ASSERT_TRUE(once);
      EXPECT_EQ(once.value().kept, c.kept - less);
      if (less == 0) {
        EXPECT_EQ(once.value().text, exact.value().text);
      }
      EXPECT_LE(once.value().text.size(), limit);
    }
  }
}

TEST(Rounding, HundredthsRoundHalvesAwayFromZero) {
  EXPECT_EQ(round_to_hundredths(66.666), 66.67);
  EXPECT_EQ(round_to_hundredths(-0.125), -0.13);
  EXPECT_EQ(round_to_hundredths(87.34), 87.34);
}

}  // namespace
}  // namespace Dispatra
