#include "Pipeline.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <cstdio>
#include <sstream>

#include "Support_Core/JsonNumber.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace Featrix {
namespace {

class RecordingOutbox final : public Outbox {
 public:
  std::vector<std::pair<std::string, std::string>> published;
  std::vector<std::string> events;
  void publish(const std::string& channel, const std::string& payload) override {
    published.emplace_back(channel, payload);
    events.push_back(channel);
  }
  void announce_start() override { events.push_back("start"); }
  void stamp(const std::string& value) override { events.push_back("stamp " + value); }
  std::vector<std::string> on(const std::string& channel) const {
    std::vector<std::string> out;
    for (const auto& [c, p] : published) if (c == channel) out.push_back(p);
    return out;
  }
};

class ZeroNoise final : public NoiseSource {
 public:
  double uniform01() override { return 0; }
};

struct Harness {
  RecordingOutbox outbox;
  TestSupport::ManualClock clock;
  ZeroNoise noise;
  std::ostringstream console;
  std::unique_ptr<Pipeline> pipeline;

  explicit Harness(Settings s) {
    auto made = Pipeline::create(std::move(s), {outbox, clock, clock, noise, console});
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text);
    pipeline = std::move(made).value();
  }
  MessageOutcome run(const std::string& payload) {
    auto r = pipeline->process(payload);
    EXPECT_TRUE(r.ok());
    return r.value();
  }
};

Settings plant() {
  Settings s;
  s.AiFeedRate = 1000;
  s.SplitCounter = 3;
  s.SendRaw = true;
  s.Channels = {{"b", 1, "B", 1000, 1, "127.0.0.1:5005", {}},
                {"a", 2, "A", 1000, 1, "127.0.0.1:5005", {{4, {0, 10}}}},
                {"B", 3, "C", 1000, 2, "127.0.0.1:5005", {{4, {1, 1}}}}};
  s.Health_groups = {{1, true, "Non-Accumulative", "tag"}, {2, false, "", ""}};
  return s;
}

TEST(Pipeline, SkipsIncompleteMessagesWithoutAnyEffect) {
  Harness h(plant());
  EXPECT_EQ(h.run(R"({"1":[1],"2":[2],"3":[3]})"), MessageOutcome::Incomplete);
  EXPECT_EQ(h.run("{}"), MessageOutcome::Incomplete);
  EXPECT_EQ(h.run("not json"), MessageOutcome::Incomplete);
  EXPECT_TRUE(h.outbox.events.empty());
  EXPECT_TRUE(h.clock.sleeps().empty());
  EXPECT_TRUE(h.pipeline->tables().internalUserDataDs.at("b").ValueNew.empty());
}

TEST(Pipeline, PublishesEveryChannelOnBothFeedsAndAnnouncesOnce) {
  Harness h(plant());
  EXPECT_EQ(h.run(R"({"1":[1,2],"2":[5],"3":[3],"tag":[1]})"), MessageOutcome::Processed);
  ASSERT_EQ(h.outbox.events.size(), 4u);
  EXPECT_EQ(h.outbox.events[0], "start");
  EXPECT_EQ(h.outbox.events[1].rfind("stamp ", 0), 0u);
  EXPECT_EQ(h.outbox.events[2], kRawFeedChannel);
  EXPECT_EQ(h.outbox.events[3], kFeedChannel);
  EXPECT_EQ(h.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{kStartPause}));
  // "B" divides by zero: it keeps 0 in the feature feed, never NaN.
  EXPECT_EQ(h.outbox.on(kFeedChannel).at(0), R"({"B":0,"a":0.5,"b":1.5})");
  EXPECT_EQ(h.outbox.on(kRawFeedChannel).at(0), R"({"B":3,"a":5,"b":1.5})");

  h.run(R"({"1":[4],"2":[10],"3":[3],"tag":[1]})");
  EXPECT_EQ(h.outbox.on(kFeedChannel).at(1), R"({"B":0,"a":1,"b":4})");
  int starts = 0;
  for (const auto& e : h.outbox.events) starts += e == "start";
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(h.clock.sleeps().size(), 1u);
}

TEST(Pipeline, WithoutSendRawOnlyTheFeatureFeedGoesOut) {
  Settings s = plant();
  s.SendRaw = false;
  Harness h(s);
  h.run(R"({"1":[1],"2":[5],"3":[3],"tag":[1]})");
  EXPECT_TRUE(h.outbox.on(kRawFeedChannel).empty());
  EXPECT_EQ(h.outbox.on(kFeedChannel).size(), 1u);
}

TEST(Pipeline, PublishesEachFinishedCycleBeforeTheFeeds) {
  Harness h(plant());
  for (double tag : {1.0, 1.0, 2.0}) {
    h.run(R"({"1":[)" + std::to_string(tag * 10) + R"(],"2":[5],"3":[3],"tag":[)" +
          std::to_string(tag) + "]}");
  }
  auto cycles = h.outbox.on(cycle_channel(1));
  ASSERT_EQ(cycles.size(), 1u);
  // Group 1 holds b and a (B belongs to group 2): one row per message.
  EXPECT_EQ(nlohmann::json::parse(cycles[0]),
            nlohmann::json::parse(R"({"0":[10,0.5],"1":[10,0.5]})"));
  EXPECT_TRUE(h.outbox.on(cycle_channel(2)).empty());
  auto& events = h.outbox.events;
  auto at = std::find(events.begin(), events.end(), cycle_channel(1));
  ASSERT_NE(at, events.end());
  EXPECT_EQ(*(at + 1), std::string("stamp ") + stamp_value(h.clock.now()));
  ASSERT_EQ(h.pipeline->cycles()[0].root_cause_data.size(), 1u);  // the message that ended it
  EXPECT_TRUE(h.pipeline->cycles()[1].root_cause_data.empty());
}

int count_in(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Pipeline, AWideCycleThatNeverEndsGoesOutBeforeItPassesTheByteLimit) {
  // 1000 channels of long numbers: about 24 kB a row, so the byte limit
  // comes long before the row limit. (Without the raw path, which logs
  // every channel of every message.)
  Settings s = plant();
  s.SendRaw = false;
  s.Channels.clear();
  s.Health_groups = {{1, true, "Non-Accumulative", "tag"}};
  std::string payload = "{";
  LocationValues values;
  for (int i = 0; i < 1000; ++i) {
    std::string name = "c";
    name += std::to_string(i);
    s.Channels.push_back({name, i + 1, "", 1000, 1, "loc", {}});
    values[name] = -1.234567890123457e-300 * (1 + i % 7);
    payload.append("\"").append(std::to_string(i + 1)).append("\":[");
    payload.append(Support::format_double(values[name]).value()).append("],");
  }
  payload += R"("tag":[1]})";
  const CycleRow row = build_feed(s.Channels, {"loc"}, {{"loc", values}}).rows.at(1);
  // The most such rows whose payload stays within the limit.
  std::size_t fit = 0, bytes = 2;
  while (bytes + row_bytes(fit, row) <= kMaxCyclePayloadBytes) bytes += row_bytes(fit++, row);
  ASSERT_LT(fit, kMaxCycleRows);

  Harness h(s);
  ::testing::internal::CaptureStdout();
  std::size_t messages = 0;
  while (h.outbox.on(cycle_channel(1)).empty() && messages < 2 * fit) {
    h.run(payload);
    ++messages;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  auto cycles = h.outbox.on(cycle_channel(1));
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(messages, fit + 1);
  EXPECT_EQ(cycles[0].size(), bytes);
  EXPECT_LE(cycles[0].size(), kMaxCyclePayloadBytes);
  auto doc = nlohmann::json::parse(cycles[0]);
  EXPECT_EQ(doc.size(), fit);
  EXPECT_EQ(doc.at(std::to_string(fit - 1)), nlohmann::json(row));
  EXPECT_EQ(count_in(out, "[WARNING]: "), 1);
  EXPECT_EQ(count_in(out, "[WARNING]: Cycle of group 1 reached " + std::to_string(bytes) +
                           " bytes in " + std::to_string(fit) + " rows (limit " +
                           std::to_string(kMaxCyclePayloadBytes) +
                           " bytes) without ending; publishing it as finished\n"),
            1);
  // The message that ended it opens the next cycle.
  EXPECT_EQ(h.pipeline->cycles()[0].root_cause_data.size(), 1u);
}

// A sensor that stops sending holds every message back; the log names it
// (with its group) once, not once a feed period, and tells a period without
// readings apart.
TEST(Pipeline, AMissingSensorIsNamedOncePerChange) {
  Settings s = plant();
  s.GroupNames = {{1, "Bearing"}, {2, "Hydraulics"}};
  Harness h(s);
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.run(R"({"1":[1],"2":[2],"tag":[1]})"), MessageOutcome::Incomplete);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.run("{}"), MessageOutcome::Incomplete);
  EXPECT_EQ(h.run(R"({"1":[1],"2":[2],"3":[3],"tag":[1]})"), MessageOutcome::Processed);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_in(out, "[ERROR]: Missing data in payload, waiting for the next one: the payloads lack sensor C "
                          "(group Hydraulics) since "),
            1)
      << out;
  EXPECT_EQ(count_in(out, "[ERROR]: No readings in payload, waiting for the next one: "), 1) << out;
  EXPECT_EQ(count_in(out, "[INFO]: Payload complete again: the payloads carry every configured sensor again\n"), 1)
      << out;
  EXPECT_EQ(count_in(out, "waiting for the next one"), 2) << out;
}

// A value beyond a 32-bit float reaches no window, step or feed; the
// warning comes at most once a minute. A text the bounded reader refuses
// is named and skipped.
TEST(Pipeline, RefusedValuesAndTextsChangeNoState) {
  Harness h(plant());
  ::testing::internal::CaptureStdout();
  h.run(R"({"1":[1],"2":[5],"3":[3],"tag":[1]})");
  EXPECT_EQ(h.run(R"({"1":[1e39,3],"2":[-4e38],"3":[3],"tag":[1]})"), MessageOutcome::Processed);
  h.clock.advance(std::chrono::seconds(30));
  h.run(R"({"1":[1e39],"2":[5],"3":[3],"tag":[1]})");
  h.clock.advance(std::chrono::seconds(30));
  h.run(R"({"1":[1e39],"2":[5],"3":[3],"tag":[1]})");
  EXPECT_EQ(h.run("{\"1\":" + std::string(2000, '[') + std::string(2000, ']') + "}"),
            MessageOutcome::Incomplete);
  std::string out = ::testing::internal::GetCapturedStdout();
  const auto feeds = h.outbox.on(kFeedChannel);
  ASSERT_EQ(feeds.size(), 4u);
  // b keeps the mean of what was left (3), then its last value; a keeps
  // its last value when its one reading goes.
  EXPECT_EQ(feeds[1], R"({"B":0,"a":0.5,"b":3})");
  EXPECT_EQ(feeds[2], R"({"B":0,"a":0.5,"b":3})");
  EXPECT_EQ(h.pipeline->tables().internalUserDataDs.at("a").ValueRaw.to_vector(),
            (std::vector<double>{5, 5, 5}));
  const std::string warning =
      "[WARNING]: Reading refused: key \"1\", value 1e+39 is beyond the range of a 32-bit float";
  EXPECT_EQ(count_in(out, warning + " (and 1 more in this message); only such values are dropped\n"), 1)
      << out;
  EXPECT_EQ(count_in(out, warning + "; only such values are dropped (1 more since the last such line)\n"), 1)
      << out;
  EXPECT_EQ(count_in(out, "Reading refused"), 2) << out;
  EXPECT_EQ(count_in(out, "[ERROR]: Intakor Data refused: JSON nested deeper than 512 levels\n"), 1) << out;
}

TEST(Pipeline, AChannelLeftWithoutAValueKeepsItsLastOneAndIsReportedOncePerEpisode) {
  Settings s = plant();
  // "r": the square root of each reading, then the mean of the last two
  // roots, so one negative reading keeps it silent until it has left the
  // window. Its name carries a line break.
  s.Channels.push_back({"r\n[ERROR]: forged", 4, "R", 1000, 2, "127.0.0.1:5005",
                        {{10, {0.5}}, {2, {2}}}});
  Harness h(s);
  ::testing::internal::CaptureStdout();
  h.run(R"({"1":[4],"2":[5],"3":[3],"4":[4],"tag":[1]})");
  // "1" (b, no steps) carries no number; "2" (a, one step) is not a list.
  h.run("{\"1\":[],\"2\":\"x\",\"3\":[3],\"4\":[-1],\r\n\"tag\":[1]}");
  h.run(R"({"1":[],"2":"x","3":[3],"4":[9],"tag":[1]})");
  h.run(R"({"1":[6],"2":[5],"3":[3],"4":[16],"tag":[1]})");
  h.run(R"({"1":[],"2":[5],"3":[3],"4":[-4],"tag":[1]})");
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string r = R"("r\n[ERROR]: forged")";
  EXPECT_EQ(h.outbox.on(kFeedChannel).at(2), R"({"B":0,"a":0.5,"b":4,)" + r + ":2}");
  EXPECT_EQ(h.outbox.on(kRawFeedChannel).at(2), R"({"B":3,"a":5,"b":4,)" + r + ":9}");
  EXPECT_EQ(h.outbox.on(kFeedChannel).at(4), R"({"B":0,"a":0.5,"b":6,)" + r + ":3.5}");

  // One warning where an episode begins, one line where it ends.
  const std::vector<std::pair<std::string, int>> lines = {
      {"[WARNING]: Channel b (feature) has no input value; keeping its last value\n", 2},
      {"[INFO]: Channel b (feature) publishes again after 2 messages without a value\n", 1},
      {"[WARNING]: Channel b (raw) has no input value; keeping its last value\n", 2},
      {"[INFO]: Channel b (raw) publishes again after 2 messages without a value\n", 1},
      {"[WARNING]: Channel a (raw) has no input value; keeping its last value\n", 1},
      {"[INFO]: Channel a (raw) publishes again after 2 messages without a value\n", 1},
      // B divides by zero on every message: one episode from the first on.
      {"[WARNING]: Channel B (feature) gave a value that is not finite or beyond a 32-bit "
       "float; keeping its last value\n", 1},
      {"[WARNING]: Channel r\\n[ERROR]: forged (feature) gave a value that is not finite or "
       "beyond a 32-bit float; keeping its last value\n", 2},
      {"[INFO]: Channel r\\n[ERROR]: forged (feature) publishes again after 2 messages without "
       "a value\n", 1},
      {"[WARNING]: ", 8},
      {" publishes again ", 4},
      // Outside text stays on its line.
      {"\n[ERROR]: forged", 0},
      {R"("4":[-1],\r\n"tag":[1]})", 1},
  };
  for (const auto& [line, times] : lines) EXPECT_EQ(count_in(out, line), times) << line << out;

  // A channel whose window is 0 long never has an input value to work on.
  Settings short_window = plant();
  short_window.AiFeedRate = 500;
  Harness zero(short_window);
  ::testing::internal::CaptureStdout();
  zero.run(R"({"1":[4],"2":[5],"3":[3],"tag":[1]})");
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zero.outbox.on(kFeedChannel).back(), R"({"B":0,"a":0,"b":4})");
  EXPECT_EQ(count_in(out, "Channel a (feature) has no input value"), 1) << out;
}

// Marks on stdout, among the log lines, where the feed leaves.
class MarkingOutbox final : public Outbox {
 public:
  void publish(const std::string&, const std::string&) override {}
  void announce_start() override {}
  void stamp(const std::string&) override {}
  void send_feed(const std::string&, const std::string*, const std::string*) override {
    std::fputs("<feed leaves>\n", stdout);
    std::fflush(stdout);
  }
};

TEST(Pipeline, ThePassWritesItsLinesInTheirOrderOnceTheFeedHasLeft) {
  Settings s = plant();
  MarkingOutbox outbox;
  TestSupport::ManualClock clock;
  ZeroNoise noise;
  std::ostringstream console;
  auto made = Pipeline::create(s, {outbox, clock, clock, noise, console});
  ASSERT_TRUE(made.ok());
  auto& pipeline = *made.value();
  ASSERT_TRUE(pipeline.process(R"({"1":[1],"2":[5],"3":[3],"tag":[1]})").ok());
  console.str("");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(pipeline.process(R"({"1":[],"2":[6],"3":[3],"tag":[1]})").ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Every line of the pass in its place, the records showing the windows
  // as they were before the steps ran; b has no value this time.
  const std::vector<std::string> in_order = {
      "<feed leaves>\n",
      "Intakor Data:  {\"1\":[],\"2\":[6],\"3\":[3],\"tag\":[1]}\n",
      "Unmarshalled Data Size: 4\n",
      "internalRAWUserDataDs:  B {[{4 [1 1]}] [3] [3 3] [[0 0 0]] [3] 3 1000}\n",
      "internalRAWUserDataDs:  a {[{4 [0 10]}] [6] [5 6] [[0 0 0]] [5] 3 1000}\n",
      "internalRAWUserDataDs:  b {[] [] [1] [[0 0 0]] [1] 3 1000}\n",
      "Channel b (raw) has no input value; keeping its last value\n",
      "Channel b (feature) has no input value; keeping its last value\n",
      "internal_redis_info_ds_raw B 3\n",
      "internal_redis_info_ds_raw a 6\n",
      "internal_redis_info_ds_raw b 1\n",
      "Raw {\"B\":3,\"a\":6,\"b\":1}\n",
      "transformed {\"B\":0,\"a\":0.6,\"b\":1}\n",
      "[Data sent to Cognira]\n",
  };
  std::size_t at = 0;
  for (const auto& line : in_order) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << out;
    at = found + line.size();
  }
  EXPECT_EQ(console.str(), "recieved data\nRootCause Data to examine\n[1]\n1\n");
}

TEST(Pipeline, RecordsAcceptedInputWithTheTagsStillInIt) {
  TestSupport::TempDir dir("featrix-pipe");
  TestSupport::ScopedCwd cwd(dir.path());
  Settings s = plant();
  s.Record = true;
  Harness h(s);
  h.run(R"({"1":[1]})");  // incomplete: not recorded
  h.run(R"({"1":[1,3],"2":[5],"3":[3],"tag":[7]})");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.clock.now().time_since_epoch()).count() - 5000;
  EXPECT_EQ(dir.read(kRecordFile),
            "Timestamp,B,A,C,tag\n" + std::to_string(ms) + ",2.0000,5.0000,3.0000,7.0000\n");
}

}  // namespace
}  // namespace Featrix
