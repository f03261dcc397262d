/*
 * Feeds payload texts through the intake path and compares the results with worked examples. The
 * early tests take the steps singly: Payload::parse reads the text, format_and_filter picks a
 * formatter and yields a whitelisted table or an error, and lowerCaseStruct writes a table as
 * JSON. The PayloadRoad tests run the same path as a whole and judge it by the queue, the
 * publisher and the captured log. State that builds up in one road, queue or warning object is
 * part of what they check, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PayloadFormatter.h"
#include "PayloadRoad.h"
#include "Records.h"
#include "UnknownSensors.h"
#include "support/ManualClock.h"
#include "support/ProgramRunner.h"

namespace Intakor {
namespace {

// Channels: 12 "temp", 13 "temp" (a shared name), 14 "press".
ChannelIndex channels() {
  return ChannelIndex({{12, "temp"}, {13, "temp"}, {14, "press"}});
}
// "cyc" is listed although channels() has no such channel, so the list is wider than the index.
// "99" is in neither, which makes it the key that filtering has to drop.
Whitelist whitelist() { return {"12", "13", "14", "cyc"}; }

struct Case {
  const char* name;
  std::string payload;
  std::string formatter;  // label prefix; empty: do not check
  // False means the table holds an error. A formatter is expected even then, so its label is still
  // checked.
  bool ok;
  SensorTable table;      // when ok
};

TEST(PayloadFormatting, ShapesWhitelistAndBadInput) {
  // Expected tables tell an empty sensor from an absent one: a null list keeps its key with no
  // records, while a sensor whose only reading was refused has no key at all. In the name-keyed
  // case "temp" is copied to both 12 and 13, whereas a record carrying the Id "temp" lands in 12
  // alone.
  const std::vector<Case> cases = {
      {"keyed by id", R"({"12":[{"T":100,"V":1.5}],"99":[{"T":1,"V":2}]})", "[Default", true,
       {{"12", {{100, 1.5}}}}},
      {"keyed by name feeds every channel of the name",
       R"({"temp":[{"T":1,"V":2},{"T":2,"V":3}],"other":[{"T":1,"V":9}]})", "[Formatter 2", true,
       {{"12", {{1, 2}, {2, 3}}}, {"13", {{1, 2}, {2, 3}}}}},
      {"named records go to the first channel of the name",
       R"({"a":[{"Id":"temp","T":5,"V":1}],"b":[{"id":"press","t":6,"v":2},{"ID":"nope","T":7,"V":3}]})",
       "[Formatter 1", true, {{"12", {{5, 1}}}, {"14", {{6, 2}}}}},
      {"a record without Id drops only itself",
       R"({"a":[{"Id":"temp","T":5,"V":1},{"T":6,"V":2},{"Id":"","T":7,"V":3}]})", "[Formatter 1",
       true, {{"12", {{5, 1}}}}},
      {"Ids that name no channel: default, outer keys kept",
       R"({"12":[{"Id":"x","T":5,"V":1}]})", "[Default", true, {{"12", {{5, 1}}}}},
      {"member names in any case", R"({"12":[{"t":3,"v":4,"extra":true}]})", "[Default", true,
       {{"12", {{3, 4}}}}},
      {"missing and null members read as zero", R"({"12":[{"V":null},{}],"13":null})", "[Default",
       true, {{"12", {{0, 0}, {0, 0}}}, {"13", {}}}},
      {"null payload", "null", "[Default", true, {}},
      {"empty object", "{}", "[Default", true, {}},
      {"Id that is not a text still reads as plain records", R"({"12":[{"Id":7,"T":1,"V":1}]})",
       "[Default", true, {{"12", {{1, 1}}}}},
      {"largest T", R"({"12":[{"T":9223372036854775807,"V":-1e-7}]})", "[Default", true,
       {{"12", {{INT64_MAX, -1e-7}}}}},
      {"T with a fraction", R"({"12":[{"T":5.0,"V":1}]})", "[Default", false, {}},
      {"T with an exponent", R"({"12":[{"T":1e3,"V":1}]})", "[Default", false, {}},
      {"T above 64 bits", R"({"12":[{"T":9223372036854775808,"V":1}]})", "[Default", false, {}},
      {"V as a text", R"({"12":[{"T":1,"V":"1.5"}]})", "[Default", false, {}},
      {"V beyond a 64-bit float: no JSON number", R"({"12":[{"T":1,"V":1e400}]})", "", false, {}},
      {"V beyond a 32-bit float drops that reading alone",
       R"({"12":[{"T":1,"V":3.5e38},{"T":2,"V":-2}],"13":[{"T":3,"V":-1e300}],"14":[{"T":4,"V":5}]})",
       "[Default", true, {{"12", {{2, -2}}}, {"14", {{4, 5}}}}},
      {"a refused reading still fails a payload bad as a whole",
       R"({"12":[{"T":1.5,"V":1e39}]})", "[Default", false, {}},
      {"a named record beyond a 32-bit float", R"({"a":[{"Id":"temp","T":5,"V":1e39},{"Id":"temp","T":6,"V":1}]})",
       "[Formatter 1", true, {{"12", {{6, 1}}}}},
      {"nested deeper than the bound", std::string(600, '[') + std::string(600, ']'), "[Default",
       false, {}},
      {"a member that is not a list", R"({"ts":5,"12":[{"T":1,"V":1}]})", "[Default", false, {}},
      {"a list of non-objects", R"({"12":[1,2]})", "[Default", false, {}},
      {"a list payload", R"([{"T":1,"V":1}])", "[Default", false, {}},
      {"not JSON", "hello", "[Default", false, {}},
      {"empty text (an empty serial line)", "", "[Default", false, {}},
      {"trailing garbage", R"({"12":[]} x)", "[Default", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Payload p = Payload::parse(c.payload);
    FilterOutcome out = format_and_filter(p, channels(), whitelist());
    // Fatal, because the label is read through this pointer just below. A fatal failure leaves the
    // test, so the cases after it do not run.
    ASSERT_NE(out.formatter, nullptr);
    if (!c.formatter.empty()) {
      // rfind with start position 0 can match only at the beginning, so 0 means the label starts
      // with the prefix and anything else gives npos.
      EXPECT_EQ(std::string(out.formatter->label()).rfind(c.formatter, 0), 0u) << out.formatter->label();
    }
    // The error is read only when there is one, hence the conditional in the message. Stopping
    // here keeps the branches below from asking for the value or error that is not held.
    ASSERT_EQ(out.table.ok(), c.ok) << (out.table.ok() ? "" : out.table.error().text);
    if (c.ok) {
      EXPECT_EQ(out.table.value(), c.table);
    } else {
      EXPECT_FALSE(out.table.error().text.empty());
    }
  }
}

TEST(PayloadFormatting, ValuesSurviveBitExact) {
  // The largest 32-bit float is the largest reading; the double just above
  // it is refused.
  Payload p = Payload::parse(
      R"({"12":[{"T":-5,"V":0.1},{"T":1,"V":3.4028234663852886e38},{"T":2,"V":-3.4028234663852886e38},)"
      R"({"T":3,"V":3.402823466385289e38}]})");
  auto t = format_and_filter(p, channels(), whitelist()).table;
  ASSERT_TRUE(t.ok());
  // Four records go in and the last is refused, which leaves three. The check is fatal because the
  // next lines index into the list.
  ASSERT_EQ(t.value().at("12").size(), 3u);
  // EXPECT_EQ compares with ==, without tolerance, so 0.1 has to come back as the very same
  // double. The extra parentheses keep the comma inside the braces from splitting the macro's
  // arguments.
  EXPECT_EQ(t.value().at("12")[0], (SingleRecord{-5, 0.1}));
  EXPECT_EQ(t.value().at("12")[1].V, 3.4028234663852886e38);
  EXPECT_EQ(t.value().at("12")[2].V, -3.4028234663852886e38);
  EXPECT_EQ(p.refused(), 1u);
  // Record numbers in the message count from 0, so the fourth record is called 3.
  EXPECT_EQ(p.first_refused(),
            "member \"12\", record 3: V 3.402823466385289e+38 is beyond the range of a 32-bit float");
}

TEST(PayloadFormatting, DeepNestingIsRefusedByTheBoundedReader) {
  // The nesting is 100,000 levels deep against a bound of 512, and the brackets are balanced, so
  // depth is the only thing wrong with the text.
  std::string deep = R"({"12":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
  Payload p = Payload::parse(deep);
  EXPECT_FALSE(p.is_records_list());
  EXPECT_NE(p.error().find("nested deeper than 512 levels"), std::string::npos) << p.error();
}

TEST(RawOutput, RecordsInPayloadOrderKeysInByteOrderEmptyAsNull) {
  SensorTable t{{"9", {{2, 0.5}}}, {"13", {}}, {"12", {{100, 1.5}, {50, 5}}}};
  auto text = lowerCaseStruct(t);
  ASSERT_TRUE(text.ok());
  // Keys sort as text, not as numbers: "12" and "13" come before "9" because '1' sorts below '9'.
  // Records are not sorted, so 100 stays ahead of 50.
  EXPECT_EQ(text.value(), R"({"12":[{"t":100,"v":1.5},{"t":50,"v":5}],"13":null,"9":[{"t":2,"v":0.5}]})");
  EXPECT_EQ(lowerCaseStruct({}).value(), "{}");
}

}  // namespace
}  // namespace Intakor

namespace Intakor {
namespace {

// The whole road of one payload: what is queued, published or dropped.
TEST(PayloadRoad, QueuesFilteredTablesDropsBadPayloadsAndPublishesInRawMode) {
  PreProcessorQueue queue(10);
  std::vector<std::pair<std::string, std::string>> published;
  auto publisher = [&](const std::string& channel, const std::string& text) {
    published.emplace_back(channel, text);
  };
  // The false selects queueing. The publisher is handed over all the same, so that the test can
  // show it is not called.
  PayloadRoad road(channels(), {"12", "13"}, false, queue, publisher);

  ::testing::internal::CaptureStdout();
  road.data_validationa_n_insertation("hello");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Received data -  hello"), std::string::npos) << out;
  EXPECT_NE(out.find("[Default Formatter] Processing payload -  hello"), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR]: Input data in Invalid Format. Error: "), std::string::npos) << out;
  EXPECT_NE(out.find(" | Discarding payload:  hello"), std::string::npos) << out;
  EXPECT_EQ(queue.GetSize(), 0u);

  // A payload cannot forge a log line of its own.
  ::testing::internal::CaptureStdout();
  // CR, LF and the control byte must reach the log as visible escapes. Written raw, the line break
  // would start a new line reading "[ERROR]: forged".
  road.data_validationa_n_insertation("x\r\n[ERROR]: forged\x01");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Received data -  x\\r\\n[ERROR]: forged\\x01\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" | Discarding payload:  x\\r\\n[ERROR]: forged\\x01\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n[ERROR]: forged"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;

  // Nothing whitelisted: an empty batch is queued all the same.
  road.data_validationa_n_insertation(R"({"99":[{"T":1,"V":1}]})");
  // Keyed by name: re-keyed to both channels, then trimmed to the list.
  road.data_validationa_n_insertation(R"({"temp":[{"T":1,"V":2}]})");
  ASSERT_EQ(queue.GetSize(), 2u);
  // The two queued batches come back as one table, to which the empty batch adds nothing. This
  // call also empties the queue, which the size check after the raw-mode payloads relies on.
  EXPECT_EQ(queue.DequeueAll().first, (SensorTable{{"12", {{1, 2}}}, {"13", {{1, 2}}}}));
  EXPECT_TRUE(published.empty());

  // Same queue and publisher, now in raw mode: the good payload is published and not queued, and
  // the list payload "[]" is discarded, leaving one publication.
  PayloadRoad raw(channels(), {"12", "13"}, true, queue, publisher);
  raw.data_validationa_n_insertation(R"({"13":null,"12":[{"T":100,"V":1.5},{"T":50,"V":2}]})");
  raw.data_validationa_n_insertation("[]");
  EXPECT_EQ(queue.GetSize(), 0u);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].first, "Raw_Output");
  EXPECT_EQ(published[0].second, R"({"12":[{"t":100,"v":1.5},{"t":50,"v":2}],"13":null})");
}

}  // namespace
}  // namespace Intakor

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// Readings beyond a 32-bit float go alone, warned about at most once a
// minute; a payload beyond the byte bound is refused unread.
TEST(PayloadRoad, RefusedReadingsAreWarnedAboutOnceAMinuteAndHugePayloadsRefused) {
  PreProcessorQueue queue(10);
  TestSupport::ManualClock clock;
  // The road takes its time from the manual clock, so the minute passes only through advance(). No
  // publisher is needed because raw mode is off.
  PayloadRoad road(channels(), {"12", "13"}, false, queue, nullptr, clock);
  // Two readings are out of range, one for each sensor. The warning names the first and counts the
  // other as "1 more in this payload".
  const std::string bad = R"({"12":[{"T":1,"V":1e39},{"T":2,"V":4}],"13":[{"T":1,"V":-1e39}]})";
  ::testing::internal::CaptureStdout();
  // The first call warns at 0 s. The second, also at 0 s, and the third at 59 s are held back and
  // counted. The fourth comes at exactly 60 s, warns again and reports those 2.
  road.data_validationa_n_insertation(bad);
  road.data_validationa_n_insertation(bad);
  clock.advance(59s);
  road.data_validationa_n_insertation(bad);
  clock.advance(1s);
  road.data_validationa_n_insertation(bad);
  road.data_validationa_n_insertation(std::string(kMaxPayloadBytes + 1, ' '));
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string warning =
      "[WARNING]: Reading refused: member \"12\", record 0: V 1e+39 is beyond the range of a 32-bit "
      "float (and 1 more in this payload); only such readings are dropped";
  // The newline right after the text tells the first warning from the later one, which has the
  // count appended.
  EXPECT_EQ(TestSupport::occurrences(out, warning + "\n"), 1u) << out;
  EXPECT_EQ(TestSupport::occurrences(out, warning + " (2 more since the last such line)\n"), 1u) << out;
  EXPECT_EQ(TestSupport::occurrences(out, "Reading refused"), 2u) << out;
  // Each payload's other readings were queued.
  ASSERT_EQ(queue.GetSize(), 4u);
  // Four batches with the same reading merge into a single record. Sensor 13 is absent because its
  // only reading was refused.
  EXPECT_EQ(queue.DequeueAll().first, (SensorTable{{"12", {{2, 4}}}}));
  EXPECT_NE(out.find("[ERROR]: Input data in Invalid Format. Error:  payload of 1048577 bytes, more "
                     "than the 1048576 accepted | Discarding payload\n"),
            std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_LT(out.size(), 10'000u);  // the huge payload is not written out
}

// A renamed or mistyped sensor: its readings are dropped, and it is named
// once, in every payload shape; known sensors (SensID text, SensName, cycle
// tag) never are.
TEST(PayloadRoad, EachUnknownSensorIsWarnedAboutOnce) {
  PreProcessorQueue queue(100);
  PayloadRoad road(channels(), {"12", "13", "14", "cyc"}, false, queue, nullptr);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    // Each round sends one payload per shape: keyed by id, keyed by name, and named records. "cyc"
    // matches no channel but is whitelisted, so it must not be reported.
    road.data_validationa_n_insertation(R"({"12":[{"T":1,"V":1}],"99":[{"T":1,"V":2}],"cyc":[{"T":1,"V":0}]})");
    road.data_validationa_n_insertation(R"({"temp":[{"T":1,"V":1}],"tmep":[{"T":1,"V":2}]})");
    road.data_validationa_n_insertation(R"({"a":[{"T":1,"V":1,"Id":"press"},{"T":1,"V":2,"Id":"prses"}]})");
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  auto warned = [&](const char* sensor) {
    return TestSupport::occurrences(out, std::string("[WARNING]: sensor ") + sensor +
                                             " is not configured (no channel has it as its SensID or "
                                             "SensName): its readings are dropped\n");
  };
  EXPECT_EQ(warned("99"), 1u) << out;
  EXPECT_EQ(warned("tmep"), 1u) << out;
  EXPECT_EQ(warned("prses"), 1u) << out;
  // The total rules out warnings for any further sensor, such as 12, "cyc", "temp" or "press".
  EXPECT_EQ(TestSupport::occurrences(out, "is not configured"), 3u) << out;
  // Three rounds of three payloads: an unknown sensor costs its own readings, not the batch.
  EXPECT_EQ(queue.GetSize(), 9u);
}

TEST(UnknownSensors, OnlySoManyAreNamed) {
  UnknownSensorWarnings w;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < kMaxNamedUnknownSensors + 5; ++i) many.push_back("s" + std::to_string(i));
  auto lines = w.lines_for(many);
  // One line for each sensor up to the limit, then a single closing line that stands for the 5
  // left over.
  ASSERT_EQ(lines.size(), kMaxNamedUnknownSensors + 1);
  EXPECT_EQ(lines.back().rfind("more than ", 0), 0u) << lines.back();
  // The object remembers across calls: the same names bring no second closing line, and past the
  // limit even a new name yields nothing.
  EXPECT_TRUE(w.lines_for(many).empty());
  EXPECT_TRUE(w.lines_for({"another\x1b"}).empty());
}

}  // namespace
}  // namespace Intakor
