// The output records as the exporter receives them: golden texts of both
// record types and of the envelope, number and text forms through a record,
// the two time texts and the severity ranks.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "Records.h"

namespace Dispatra {
namespace {

using namespace std::chrono;

// Days since the epoch and nanoseconds within the day add up to nanoseconds. The explicit
// duration_cast is needed where the system clock ticks more coarsely than that, because the
// implicit conversion to a coarser unit does not compile.
system_clock::time_point at(sys_days day, nanoseconds in_day) {
  return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + in_day));
}

// Encodes a single record in an async envelope. A failed encoding comes back as text starting with
// "error: ", so a caller can check success and failure on the same string.
std::string one(const asyncMsg& r) {
  MQTTMsg<asyncMsg> m{"aa:bb_NexiloPlus", ASYNC_CHANNEL_DEFINITION_ID, {r}};
  auto text = encode(m);
  return text ? text.value() : "error: " + text.error().text;
}

// Compares whole strings, so a renamed key, a changed key order or a field left out when empty
// makes the test fail.
TEST(Records, EnvelopesAndRecordsHaveTheirExactKeysOrderAndForms) {
  asyncMsg a;
  a.device_id = "aa:bb_NexiloPlus";
  a.edge_datetime = "2026-12-14T09:05:07.042Z";
  a.use_case_id = "apm";
  a.sensor_name = "Bearing";
  a.current_value = 0.55;
  a.upper_value = 0.55;
  // A whole double is written without a decimal point: 100, not 100.0.
  a.lower_value = 100;
  a.message_type = "QVXAlert";
  a.number_value = 87.34;
  a.text_value = "x<y>&\"z\"\n";
  a.group_id = 1;
  a.group_name = "Pump";
  a.type = "December142026_0_1_HS_Healthscore";
  a.severity = "critical";
  // JSON held in a text field stays a string: its quotes come out escaped instead of the content
  // being nested as an object.
  a.text_json = R"({"headers":[]})";
  // sensor_id and rank were not set above, yet they are expected as "" and 0: unset fields are
  // written, not skipped.
  EXPECT_EQ(one(a),
            R"({"apikey":null,"feedid":null,"identifier":{"device_id":"aa:bb_NexiloPlus"},)"
            R"("channel_definition_id":"Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=","feed":[{)"
            R"("device_id":"aa:bb_NexiloPlus","edge_datetime":"2026-12-14T09:05:07.042Z",)"
            R"("use_case_id":"apm","sensor_id":"","sensor_name":"Bearing","current_value":0.55,)"
            R"("upper_value":0.55,"lower_value":100,"message_type":"QVXAlert","number_value":87.34,)"
            R"("text_value":"x\u003cy\u003e\u0026\"z\"\n","group_id":1,"group_name":"Pump","rank":0,)"
            R"("type":"December142026_0_1_HS_Healthscore","severity":"critical",)"
            R"("text_json":"{\"headers\":[]}"}]})");

  quorVexMsg q;
  q.device_id = "d";
  q.edge_datetime = "t";
  q.use_case_id = "apm";
  q.sensor_id = "c7";
  q.sensor_name = "Flow";
  q.latitude = 52.5;
  q.longitude = -1.25;
  // Widening the float keeps its binary value, so the text shows 0.10000000149011612 and not 0.1.
  q.upper_bound = static_cast<double>(0.1f);
  q.normalized_value = 5;
  // Negative zero keeps its sign and is written as -0.
  q.lower_bound = -0.0;
  q.location_name = "Hall 2";
  q.device_os = "linux";
  q.group_id = 3;
  q.group_name = "";
  q.rank = 2;
  auto sync = encode(MQTTMsg<quorVexMsg>{"d", SYNC_CHANNEL_DEFINITION_ID, {q}});
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync.value(),
            R"({"apikey":null,"feedid":null,"identifier":{"device_id":"d"},)"
            R"("channel_definition_id":"Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=","feed":[{)"
            R"("device_id":"d","edge_datetime":"t","host_device_id":"","gateway_id":"",)"
            R"("use_case_id":"apm","sensor_id":"c7","sensor_name":"Flow","latitude":52.5,)"
            R"("longitude":-1.25,"unix_time":0,"time_span":0,"upper_bound":0.10000000149011612,)"
            R"("normalized_value":5,"lower_bound":-0,"machine_usage_time":0,"temp_1":0,"temp_2":0,)"
            R"("temp_3":"","temp_4":0,"location_name":"Hall 2","device_os":"linux","group_id":3,)"
            R"("group_name":"","rank":2}]})");

  // A message without records has null as its feed, not an empty array.
  auto empty = encode(MQTTMsg<quorVexMsg>{"d", SYNC_CHANNEL_DEFINITION_ID, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.value(),
            R"({"apikey":null,"feedid":null,"identifier":{"device_id":"d"},)"
            R"("channel_definition_id":"Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=","feed":null})");
}

TEST(Records, NumbersTakeTheShortestRoundTripFormAndNonFiniteFailsTheMessage) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789, "123456789"},
               {1e-6, "0.000001"}, {55.00000000000001, "55.00000000000001"}};
  // The cases sit on both sides of the switch to exponents: 1e-6 is written as 0.000001 but 1e-7
  // with an exponent, and 1e21 gets an explicit plus sign.
  for (const Case& c : cases) {
    asyncMsg a;
    a.number_value = c.value;
    // The comma after the number is part of the search, so a longer number that merely starts with
    // the expected digits does not pass.
    EXPECT_NE(one(a).find(std::string("\"number_value\":") + c.text + ","), std::string::npos)
        << c.text;
  }
  asyncMsg bad;
  // JSON has no form for NaN or infinity, so one such field makes encode fail for the whole
  // message. rfind with position 0 matches at the start of the text.
  bad.current_value = std::nan("");
  EXPECT_EQ(one(bad).rfind("error: ", 0), 0u);
  bad.current_value = INFINITY;
  EXPECT_EQ(one(bad).rfind("error: ", 0), 0u);
}

TEST(Records, TimeTextsAreUtcAndTruncated) {
  // 999.9 ms is the last tenth of a millisecond of the year. Rounding would carry into 2027;
  // cutting gives .999 in one text and .9 in the other.
  const auto last_ms = at(sys_days{2026y / 12 / 31}, 23h + 59min + 59s + 999'900us);
  EXPECT_EQ(getEdgeDateTime(last_ms), "2026-12-31T23:59:59.999Z");
  EXPECT_EQ(formatTimeToUTC(last_ms), "2026-12-31 23:59:59.9");
  // 42 ms needs its leading zero in the three-digit form (.042) and is less than a tenth, hence .0
  // in the other.
  const auto new_year = at(sys_days{2027y / 1 / 1}, 42ms);
  EXPECT_EQ(getEdgeDateTime(new_year), "2027-01-01T00:00:00.042Z");
  EXPECT_EQ(formatTimeToUTC(new_year), "2027-01-01 00:00:00.0");
  EXPECT_EQ(getEdgeDateTime(at(sys_days{2026y / 12 / 14}, 9h + 5min + 7s + 42ms)),
            "2026-12-14T09:05:07.042Z");
}

// The empty word ranks below info with -1, while an unknown word gets 0 like info. The match is
// case-sensitive, so "Critical" counts as unknown.
TEST(Records, SeverityRanksOrderTheWordsAndUnknownRanksAsInfo) {
  struct Case {
    const char* word;
    int rank;
  } cases[] = {{"", -1}, {"info", 0}, {"low", 1}, {"medium", 2},
               {"high", 3}, {"critical", 4}, {"severe", 0}, {"Critical", 0}};
  for (const Case& c : cases) EXPECT_EQ(severity_rank(c.word), c.rank) << c.word;
}

}  // namespace
}  // namespace Dispatra
