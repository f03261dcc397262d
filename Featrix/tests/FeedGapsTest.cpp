#include "FeedGaps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/ManualClock.h"

namespace Featrix {
namespace {
using namespace std::chrono_literals;

// The sample pump's sensors, one of them shared by both groups, and the
// bearing group cut by a cycle tag.
Settings pump() {
  Settings s;
  s.Channels = {{"BearingTemp", 101, "bearing_temp", 1000, 1, "", {}},
                {"BearingVibration", 102, "bearing_vibration", 1000, 1, "", {}},
                {"Vibration2", 102, "bearing_vibration", 1000, 2, "", {}},
                {"SuctionPressure", 106, "suction_pressure", 1000, 2, "", {}},
                {"Unnamed", 107, "", 1000, 3, "", {}}};
  s.Health_groups = {{1, true, "Non-Accumulative", "cyc"}, {2, false, "", ""}, {3, false, "", ""}};
  s.GroupNames = {{1, "Bearing"}, {2, "Hydraulics"}, {3, ""}};
  return s;
}

TEST(FeedGaps, TheLackingKeysAreNamedByTheirSensorAndGroup) {
  const KeyLabels labels = key_labels(pump());
  const std::string long_name(100, 'n');
  struct Case {
    std::vector<std::string> missing;
    std::string text;
  } cases[] = {
      {{"106"}, "the payloads lack sensor suction_pressure (group Hydraulics)"},
      {{"101", "106"}, "the payloads lack sensors bearing_temp (group Bearing), suction_pressure (group Hydraulics)"},
      {{"102"}, "the payloads lack sensor bearing_vibration (groups Bearing, Hydraulics)"},
      {{"107"}, "the payloads lack sensor id 107 (group 3)"},
      {{"cyc"}, "the payloads lack cycle tag cyc (group Bearing)"},
      {{"101", "cyc"}, "the payloads lack sensor bearing_temp (group Bearing) and cycle tag cyc (group Bearing)"},
      // Every expected key (the message of a renamed sensor set).
      {{"101", "102", "106", "107", "cyc"},
       "the payloads lack sensors bearing_temp (group Bearing), bearing_vibration (groups Bearing, Hydraulics), "
       "suction_pressure (group Hydraulics), id 107 (group 3) and cycle tag cyc (group Bearing)"},
      // A key without a label (not configured) stands by itself, escaped.
      {{"x\ny"}, "the payloads lack sensor x\\ny"},
      // The line is bounded: the names beyond kMaxNamedMissingKeys are counted.
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       "the payloads lack sensors a, b, c, d, e, f, g, h and 2 more"},
      {{long_name}, "the payloads lack sensor " + std::string(kMaxShownNameBytes, 'n') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lack_text(c.missing, labels), c.text);
  }
  Settings forged = pump();
  forged.Channels[3].SensName = "p\r\n[ERROR]: forged";
  forged.GroupNames[2] = "H\x1b[2J";
  EXPECT_EQ(lack_text({"106"}, key_labels(forged)),
            "the payloads lack sensor p\\r\\n[ERROR]: forged (group H\\x1B[2J)");
}

TEST(FeedGaps, AMessageWithoutEntriesHasNoReadingsOneWithSomeLacksTheRest) {
  const auto expected = expected_keys(pump());
  struct Case {
    const char* payload;
    PayloadGaps gaps;
  } cases[] = {
      {R"({"101":[1],"102":[1],"106":[1],"107":[1],"cyc":[1]})", {false, {}}},
      {R"({"101":[1],"102":[1],"106":[1],"107":[1],"cyc":[1],"other":[2]})", {false, {}}},
      {R"({"101":[1],"102":[1],"107":[1],"cyc":[1]})", {false, {"106"}}},
      {R"({"101":[1],"102":[],"107":[1]})", {false, {"106", "cyc"}}},
      {R"({"suction_pressure":[1]})", {false, {"101", "102", "106", "107", "cyc"}}},
      {"{}", {true, {"101", "102", "106", "107", "cyc"}}},
      {"not json", {true, {"101", "102", "106", "107", "cyc"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_gaps(get_json_map_slice(c.payload), expected), c.gaps) << c.payload;
  }
  // Nothing configured: nothing can lack.
  EXPECT_EQ(payload_gaps(get_json_map_slice("{}"), {}), (PayloadGaps{false, {}}));
}

class FeedGapReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // The line for the message `payload`, taken `after` the one before.
  std::optional<GapLine> take(const char* payload, std::chrono::seconds after = 1s) {
    clock_.advance(after);
    return report_.note(payload_gaps(get_json_map_slice(payload), expected_), clock_.steady_now(), clock_.now());
  }

  std::optional<std::string> saved_tz_;
  std::set<std::string> expected_ = expected_keys(pump());
  // 1 700 000 000 s since the epoch: 22:13:20 UTC.
  TestSupport::ManualClock clock_;
  FeedGapReport report_{key_labels(pump())};
};

constexpr const char* kWhole = R"({"101":[1],"102":[1],"106":[1],"107":[1],"cyc":[1]})";
constexpr const char* kNo106 = R"({"101":[1],"102":[1],"107":[1],"cyc":[1]})";
constexpr const char* kNo101And106 = R"({"102":[1],"107":[1],"cyc":[1]})";

// A line per change of the missing set, none while it stays; a feed period
// without readings is told apart from one lacking sensors.
TEST_F(FeedGapReportTest, OneLinePerChangeOfWhatThePayloadsLack) {
  const std::string lack = "Missing data in payload, waiting for the next one: the payloads lack ";
  struct Step {
    const char* payload;
    std::optional<GapLine> line;
  } steps[] = {
      {kWhole, std::nullopt},  // 22:13:30, a message every 10 s
      {kNo106, GapLine{true, lack + "sensor suction_pressure (group Hydraulics) since 22:13:40"}},
      {kNo106, std::nullopt},
      {kNo106, std::nullopt},
      {kNo101And106,
       GapLine{true, lack + "sensors bearing_temp (group Bearing), suction_pressure (group Hydraulics) since 22:14:10"}},
      {kNo101And106, std::nullopt},
      {"{}", GapLine{true, "No readings in payload, waiting for the next one: the payloads carry no reading since "
                           "22:14:30"}},
      {"{}", std::nullopt},
      {kNo106, GapLine{true, lack + "sensor suction_pressure (group Hydraulics) since 22:14:50"}},
      {kWhole, GapLine{false, "Payload complete again: the payloads carry every configured sensor again"}},
      {kWhole, std::nullopt},
      // A stretch without readings only: its end says so in other words.
      {"{}", GapLine{true, "No readings in payload, waiting for the next one: the payloads carry no reading since "
                           "22:15:20"}},
      {kWhole, GapLine{false, "Readings arrive, with every configured sensor"}},
      // Lacking, then no readings, then whole: the whole line answers the lacking one.
      {kNo106, GapLine{true, lack + "sensor suction_pressure (group Hydraulics) since 22:15:40"}},
      {"{}", GapLine{true, "No readings in payload, waiting for the next one: the payloads carry no reading since "
                           "22:15:50"}},
      {kWhole, GapLine{false, "Payload complete again: the payloads carry every configured sensor again"}},
  };
  int at = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(at++);
    auto line = take(s.payload, 10s);
    ASSERT_EQ(line.has_value(), s.line.has_value()) << (line ? line->text : "");
    if (!line) continue;
    EXPECT_EQ(line->error, s.line->error);
    EXPECT_EQ(line->text, s.line->text);
  }
}

// A feed that flips every period says at most kFeedGapLinesPerWindow lines
// a minute; once the window allows, the state as it then is, with the time
// it began.
TEST_F(FeedGapReportTest, ChangesBeyondTheBoundWaitForTheWindowAndSayTheStateThen) {
  std::vector<std::pair<int, std::string>> lines;  // second, text
  for (int second = 1; second <= 130; ++second) {
    // Flipping each second, lacking for good from second 100 (22:15:00).
    const char* payload = second > 100 ? kNo106 : (second % 2 == 0 ? kNo106 : kWhole);
    if (auto line = take(payload)) lines.emplace_back(second, line->text);
  }
  // Seconds 2..12 within the first minute, 62..72 within the second, then
  // the lacking state that began at 22:15:00 once the third window opens.
  std::vector<int> at;
  for (const auto& [second, text] : lines) at.push_back(second);
  EXPECT_EQ(at, (std::vector<int>{2, 3, 4, 5, 6, 7, 62, 63, 64, 65, 66, 67, 122}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().second,
            "Missing data in payload, waiting for the next one: the payloads lack sensor suction_pressure "
            "(group Hydraulics) since 22:15:00");
  // A change held back and undone before the window opens says nothing.
  FeedGapReport quiet(key_labels(pump()));
  auto note = [&](const char* payload, std::chrono::seconds after) {
    clock_.advance(after);
    return quiet.note(payload_gaps(get_json_map_slice(payload), expected_), clock_.steady_now(), clock_.now());
  };
  for (int i = 0; i < static_cast<int>(kFeedGapLinesPerWindow); ++i) {
    ASSERT_TRUE(note(i % 2 == 0 ? kNo106 : kWhole, 1s).has_value());
  }
  EXPECT_FALSE(note(kNo106, 1s).has_value());  // held back: lacking
  EXPECT_FALSE(note(kWhole, 1s).has_value());  // and whole again, as last said
  EXPECT_FALSE(note(kWhole, 60s).has_value());
}

}  // namespace
}  // namespace Featrix
