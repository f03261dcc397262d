// The detector's events and the sensors' readings as records: the title
// table, the device an event may name, the keys each message needs, and
// the buffers under concurrent appends and drains.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "SecurityEvents.h"

namespace Dispatra {
namespace {

// Feeds literal JSON texts to the two record builders and compares the returned records field by
// field, with this fixed source and time standing in for the edge's own, so each expected value
// can be written out. A refused message shows as a false result, while a refused device name shows
// only as a warning beside a valid record. The last two tests fill an EventBuffers through both
// append calls and empty it with drain, which adds to the caller's vector and returns true once
// nothing is left. Records are told apart there by text_value alone.
const EventSource kSource{"aa:bb:cc:00:00:01", "edge-7", "10.1.2.3"};
const std::string kEventAt = "2026-12-14T09:05:07.042Z";

TEST(SecurityEventsTest, TitleIsTheFirstRuleWhosePhraseTheTextHolds) {
  // Each pair is a message text and the title expected for it. The first twenty rows reach one
  // rule each, and the rows after them cover precedence and texts that come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Abnormal destination 1.2.3.4", "Abnormal destination detected!"},
      {"A new connection to x", "A new connection has been established!"},
      {"Possible port scanning from y", "Possible port scanning!"},
      {"Abnormal port/protocol udp/9", "Abnormal port/protocol!"},
      {"user bob has been enabled", "User has been enabled!"},
      {"user bob has been disabled", "User has been disabled!"},
      {"A new listening port 8080", "A new listening port has been detected!"},
      {"cron task has been removed", "Task has been removed!"},
      {"cron task has been created", "A new task has been created!"},
      {"a new process has been detected: nc", "A new process has been detected!"},
      {"Suspicious command wget", "Suspicious command used!"},
      {"Suspicious process tree", "Suspicious parent process detected!"},
      {"Abnormal process xmrig", "Abnormal process detected!"},
      {"file with high randomness", "A file created with high randomness!"},
      {"Ransomware behaviour seen", "Ransomware behaviour detected!"},
      {"reading the following share: docs", "Abnormal user is accessing your share!"},
      {"Abnormal user/Privileges of eve", "Abnormal user/Privileges detected!"},
      {"user eve has been created", "A new user has been created!"},
      {"user eve has been removed", "A new user has been removed!"},
      {"Privileges changed for eve", "Privileges changed for one of the users!"},
      // Earlier rules win: rule 1 before rule 13 in one text.
      {"Abnormal process to Abnormal destination", "Abnormal destination detected!"},
      // Case-sensitive: no rule matches, the text is the title.
      {"abnormal destination 1.2.3.4", "abnormal destination 1.2.3.4"},
      {"nothing to see", "nothing to see"},
      {"", ""},
      // A pattern character in the text is just a character.
      {"(.*) has been [created]", "(.*) has been [created]"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(normara_title(text), title) << text;
}

TEST(SecurityEventsTest, EventRecordCarriesTheTitleAndANamedDeviceOnlyWhenItIsAHardwareAddress) {
  struct Case {
    std::string device_part;  // JSON member text, "" for none
    std::string device;
    // True where a device is named but refused. The first row names none, which falls back to the
    // source's device without a warning.
    bool warned;
  };
  // Either separator is accepted, but not both in one address, and hex digits may be of either
  // case. An empty string counts as a named device and is refused.
  const std::vector<Case> cases = {
      {"", kSource.device_id, false},
      {R"(,"device_mac":"de:ad:be:ef:00:0A")", "de:ad:be:ef:00:0A", false},
      {R"(,"device_mac":"de-ad-be-ef-00-0a")", "de-ad-be-ef-00-0a", false},
      {R"(,"device_mac":"someone-else")", kSource.device_id, true},
      {R"(,"device_mac":"de:ad:be:ef:00-0a")", kSource.device_id, true},
      {R"(,"device_mac":"de:ad:be:ef:00:0g")", kSource.device_id, true},
      {R"(,"device_mac":"")", kSource.device_id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_part);
    // Declared inside the loop so that a warning from one row cannot satisfy the next.
    std::string warning;
    // The literal leaves its object open: device_part brings its own leading comma, and the brace
    // appended after it closes the object.
    auto r = normara_record(R"({"text_value":"cron task has been created by root","type":"task","severity":"High")" +
                                c.device_part + "}",
                            kSource, kEventAt, &warning);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r.value().device_id, c.device);
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
    // The name is built from the source's second and third fields plus the title, while text_value
    // below keeps the full original text.
    EXPECT_EQ(r.value().sensor_name, "edge-7 (10.1.2.3) A new task has been created!");
    EXPECT_EQ(r.value().text_value, "cron task has been created by root");
    EXPECT_EQ(r.value().edge_datetime, kEventAt);
    EXPECT_EQ(r.value().message_type, "QVXAlert");
    EXPECT_EQ(r.value().group_id, 1);
    EXPECT_EQ(r.value().group_name, "Security");
    EXPECT_EQ(r.value().rank, 1);
    EXPECT_EQ(r.value().type, "task");
    EXPECT_EQ(r.value().severity, "High");
    EXPECT_EQ(r.value().sensor_id, "");
  }
}

TEST(SecurityEventsTest, MessagesThatLackAKeyOrHaveAnotherTypeAreRefused) {
  // The last text is too large because its text_value alone fills kMaxEventBytes, so the JSON
  // around it takes the message over the limit.
  for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string("{}"),
                                 std::string(R"({"text_value":1,"type":"t","severity":"s"})"),
                                 std::string(R"({"text_value":"x","severity":"s"})"),
                                 std::string(R"({"text_value":"x","type":"t","severity":null})"),
                                 std::string(R"({"text_value":"x","type":"t","severity":"s","device_mac":7})"),
                                 R"({"text_value":")" + std::string(kMaxEventBytes, 'a') + R"(","type":"t","severity":"s"})"}) {
    // Only the first 80 characters are printed, which keeps the oversized case from flooding a
    // failure report.
    EXPECT_FALSE(normara_record(text, kSource, kEventAt, nullptr)) << text.substr(0, 80);
  }
  const std::string good =
      R"({"sensor_id":"s1","sensor_name":"Door","current_value":1.5,"upper_value":3,"lower_value":-1,)"
      R"("number_value":2,"text_value":"open","type":"door","severity":"Info"})";
  // Whole numbers such as 3 and -1 are taken for the value fields as well as the fractional 1.5.
  auto r = sensors_record(good, kSource, kEventAt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r.value().device_id, kSource.device_id);
  EXPECT_EQ(r.value().sensor_id, "s1");
  EXPECT_EQ(r.value().sensor_name, "Door");
  EXPECT_EQ(r.value().current_value, 1.5);
  EXPECT_EQ(r.value().upper_value, 3);
  EXPECT_EQ(r.value().lower_value, -1);
  EXPECT_EQ(r.value().number_value, 2);
  EXPECT_EQ(r.value().text_value, "open");
  EXPECT_EQ(r.value().group_id, 2);
  EXPECT_EQ(r.value().group_name, "Monitoring");
  EXPECT_EQ(r.value().message_type, "QVXAlert");
  // Each text breaks one thing: missing keys, a numeric id, a number given as a string (not
  // converted), 1e999, which is beyond the range of a double, and JSON that is cut off.
  for (const std::string& bad : {std::string(R"({"sensor_id":"s1"})"),
                                std::string(R"({"sensor_id":1,"sensor_name":"Door","current_value":1.5,"upper_value":3,"lower_value":-1,"number_value":2,"text_value":"open","type":"door","severity":"Info"})"),
                                std::string(R"({"sensor_id":"s1","sensor_name":"Door","current_value":"1.5","upper_value":3,"lower_value":-1,"number_value":2,"text_value":"open","type":"door","severity":"Info"})"),
                                std::string(R"({"sensor_id":"s1","sensor_name":"Door","current_value":1e999,"upper_value":3,"lower_value":-1,"number_value":2,"text_value":"open","type":"door","severity":"Info"})"),
                                std::string("{")}) {
    EXPECT_FALSE(sensors_record(bad, kSource, kEventAt)) << bad;
  }
}

TEST(SecurityEventsTest, BuffersDropTheOldestAtTheCapWithAWarning) {
  std::vector<std::string> warnings;
  // The callback writes to warnings by reference, so that vector is declared first and outlives
  // the buffers.
  EventBuffers buffers(3, [&](const std::string& w) { warnings.push_back(w); });
  // With a cap of 3, appending n3 drops n0 and appending n4 drops n1, which leaves n2 to n4 and
  // gives two warnings.
  for (int i = 0; i < 5; ++i) {
    asyncMsg r;
    r.text_value = "n" + std::to_string(i);
    buffers.append_normara(r);
  }
  asyncMsg s;
  s.text_value = "s0";
  // Events and readings are capped separately: this append finds three events waiting, yet nothing
  // is dropped and four records come out.
  buffers.append_sensors(s);
  std::vector<asyncMsg> out;
  buffers.drain(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].text_value, "n2");
  EXPECT_EQ(out[2].text_value, "n4");
  EXPECT_EQ(out[3].text_value, "s0");  // readings after events
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("NORMARA_MSG"), std::string::npos);
  out.clear();
  EXPECT_TRUE(buffers.drain(out));
  EXPECT_TRUE(out.empty());

  // A byte budget moves the records before the first that would not fit
  // (the first always), and keeps the rest in order.
  for (int i = 0; i < 3; ++i) {
    asyncMsg r;
    r.text_value = std::string(100, 'a' + i);
    buffers.append_sensors(r);
  }
  // The size of an empty record plus its 100 text characters and one more byte serves as the unit
  // for the budgets below.
  const std::size_t one = encoded_size(asyncMsg{}).value() + 101;
  // At one and a half units the first record fits and the second would reach two, so one moves and
  // false reports that more remain.
  EXPECT_FALSE(buffers.drain(out, one + one / 2));
  ASSERT_EQ(out.size(), 1u);
  // No record fits in one byte, but the first moves regardless; otherwise a record larger than the
  // budget would block the queue for good.
  EXPECT_FALSE(buffers.drain(out, 1));
  EXPECT_TRUE(buffers.drain(out, 10 * one));
  ASSERT_EQ(out.size(), 3u);
  // out was not cleared between the three drains, so the third record being the 'c' one shows that
  // order holds across them.
  EXPECT_EQ(out[2].text_value[0], 'c');
}

TEST(SecurityEventsTest, ConcurrentAppendsAndDrainsLoseAndRepeatNothing) {
  EventBuffers buffers;
  constexpr int kPerProducer = 2000;
  std::atomic<int> done{0};
  std::vector<asyncMsg> drained;
  {
    // Leaving this block joins the threads, so both producers have finished before the final
    // drain.
    std::vector<std::jthread> producers;
    for (int p = 0; p < 2; ++p) {
      // p is captured by value because the loop changes it while the thread runs.
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          asyncMsg r;
          r.text_value = std::to_string(p) + ":" + std::to_string(i);
          if (p == 0) {
            buffers.append_normara(r);
          } else {
            buffers.append_sensors(r);
          }
        }
        // Counted only after the producer's last append, so a count of 2 means that every record
        // is in the buffers or already drained.
        done.fetch_add(1);
      });
    }
    while (done.load() < 2) buffers.drain(drained);
  }
  // Still needed after the loop: the last appends can land after its final drain but before the
  // count is read as 2.
  buffers.drain(drained);
  std::set<std::string> seen;
  // Texts such as "1:1999" are unique, so a failed insert means a record was delivered twice; the
  // set's size of 4000 then rules out losses.
  for (const asyncMsg& r : drained) EXPECT_TRUE(seen.insert(r.text_value).second) << r.text_value;
  EXPECT_EQ(seen.size(), 2u * kPerProducer);
}

}  // namespace
}  // namespace Dispatra
