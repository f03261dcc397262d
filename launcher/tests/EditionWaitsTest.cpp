// The console lines of the security use case's waits: each once, when it
// has come, in whatever order; the bounds polled at their period.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EditionWaits.h"
#include "support/ManualClock.h"

namespace launcher {
namespace {

struct WaitCase {
  const char* name;
  int health_after;  // receive waits before the result comes (-1: never)
  int bounds_after;  // bound polls before they are present (-1: never)
  std::vector<std::string> said_prefixes;
};

TEST(EditionWaits, SaysEachWaitOnceWhenItHasCome) {
  const std::string health = "[*] First health result received";
  const std::string bounds = "[*] The resource monitor has its learned bounds";
  for (const WaitCase& c : {WaitCase{"health first", 0, 2, {health, bounds}}, WaitCase{"bounds first", 12, 0, {bounds, health}},
                        WaitCase{"no bounds", 1, -1, {health}}, WaitCase{"no health", -1, 1, {bounds}}}) {
    SCOPED_TRACE(c.name);
    TestSupport::ManualClock clock;
    int receives = 0, polls = 0;
    EditionWaitProbes probes;
    std::stop_source stop;
    probes.health_result = [&](std::chrono::milliseconds wait) {
      EXPECT_EQ(wait, kHealthReceiveWait);
      ++receives;
      if (receives > 50) stop.request_stop();  // bounds the case that never ends
      return c.health_after >= 0 && receives > c.health_after;
    };
    probes.bounds_present = [&] {
      ++polls;
      if (polls > 50) stop.request_stop();
      return c.bounds_after >= 0 && polls > c.bounds_after;
    };
    std::vector<std::string> said;
    watch_security_waits(probes, [&](const std::string& line) { said.push_back(line); }, clock, stop.get_token());
    ASSERT_EQ(said.size(), c.said_prefixes.size());
    for (std::size_t i = 0; i < said.size(); ++i) EXPECT_EQ(said[i].rfind(c.said_prefixes[i], 0), 0u) << said[i];
    if (c.health_after >= 0 && c.bounds_after >= 0) {
      EXPECT_FALSE(stop.stop_requested());  // it ended by itself
      EXPECT_EQ(receives, c.health_after + 1);  // no receive after the result
    }
  }
}

TEST(EditionWaits, PollsTheBoundsAtTheirPeriodAndEndsOnStop) {
  TestSupport::ManualClock clock;
  std::stop_source stop;
  int receives = 0, polls = 0;
  EditionWaitProbes probes;
  probes.health_result = [&](std::chrono::milliseconds) {
    if (++receives == 20) stop.request_stop();
    return false;
  };
  probes.bounds_present = [&] {
    ++polls;
    return false;
  };
  std::vector<std::string> said;
  watch_security_waits(probes, [&](const std::string& line) { said.push_back(line); }, clock, stop.get_token());
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(receives, 20);
  EXPECT_EQ(polls, 4);  // at 0, 5, 10 and 15 s of 20 one-second waits
}

}  // namespace
}  // namespace launcher
