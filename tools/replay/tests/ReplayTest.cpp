/*
 * Runs the whole replay loop on text in memory, with a publisher that records instead of sending
 * and a manual clock in place of real time. The one clock object serves as clock, sleeper and the
 * publisher's time source, so send times can be compared exactly.
 */
#include "Replay.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ReadingsCsv.h"
#include "support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

// Notes the payload and its time before deciding to fail, so a refused payload is still in sent
// and at. fail_next clears itself after one failure.
class RecordingPublisher final : public Replay::Publisher {
 public:
  explicit RecordingPublisher(TestSupport::ManualClock& clock) : clock_(clock) {}
  Support::Status publish(const std::string& payload) override {
    sent.push_back(payload);
    at.push_back(clock_.steady_now());
    if (fail_next) {
      fail_next = false;
      return Support::Error::failure("broker gone");
    }
    return {};
  }
  std::vector<std::string> sent;
  std::vector<std::chrono::steady_clock::time_point> at;
  bool fail_next = false;

 private:
  TestSupport::ManualClock& clock_;
};

TEST(Replay, OneLinePerPeriodBadLinesKeepTheirPeriodAndNothingStops) {
  TestSupport::ManualClock clock;
  RecordingPublisher publisher(clock);
  publisher.fail_next = true;
  std::istringstream in(
      "\nT,101\n"
      "1,10\n"
      "2,x\n"        // value dropped: an empty payload still marks the period
      "3\n"          // line dropped
      "\n"           // blank: no period
      "4," + std::string(Replay::kMaxLineBytes, '1') + "\n"
      "5,11\n");
  std::vector<std::string> problems;
  const auto start = clock.steady_now();
  auto counts = Replay::replay(in, 250ms, publisher, clock, clock,
                               [&](const std::string& p) { problems.push_back(p); });
  ASSERT_TRUE(counts.ok()) << counts.error().text;
  EXPECT_EQ(publisher.sent, (std::vector<std::string>{R"({"101":[{"T":1,"V":10}]})", "{}",
                                                      R"({"101":[{"T":5,"V":11}]})"}));
  // The dropped lines use up 500 ms and 750 ms, so the last row goes out at 1000 ms; the blank
  // line between them adds nothing.
  EXPECT_EQ(publisher.at, (std::vector<std::chrono::steady_clock::time_point>{start, start + 250ms, start + 1000ms}));
  const auto& c = counts.value();
  EXPECT_EQ(c.lines, 5u);
  EXPECT_EQ(c.published, 2u);
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.dropped_lines, 2u);
  EXPECT_EQ(c.dropped_values, 1u);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "line 3: broker gone");
  EXPECT_EQ(problems[2], "line 5: 1 fields where the header has 2, line dropped");
  EXPECT_EQ(problems[3], "line 7: longer than 4096 bytes, line dropped");

  // Blank lines alone never give a header, so the result is an error and not a set of zero counts.
  std::istringstream no_header("\n\n");
  EXPECT_FALSE(Replay::replay(no_header, 1s, publisher, clock, clock, [](const std::string&) {}).ok());
}

}  // namespace
