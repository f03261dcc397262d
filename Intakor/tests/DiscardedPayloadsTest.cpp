// Payloads discarded whole are said once per change of the reason and once
// when they are taken again, within a bound a minute, never once a payload.

#include "DiscardedPayloads.h"

#include <gtest/gtest.h>

#include <string>

namespace discarded_payloads_test {
namespace {

using namespace std::chrono_literals;
using Intakor::DiscardReport;

const std::string kLine = "Payloads discarded whole, waiting for the next one: ";
const std::string kAgain = "Payload taken again: the importer takes the payloads again";

TEST(DiscardReport, SaysEachChangeOnceAndTheReturnOnce) {
  DiscardReport r;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(r.taken(t0), std::nullopt) << "nothing was discarded";
  EXPECT_EQ(r.discarded("member \"a\" bad", t0), kLine + "member \"a\" bad");
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(r.discarded("member \"a\" bad", t0 + i * 1s), std::nullopt);
  EXPECT_EQ(r.discarded("member \"b\" bad", t0 + 101s), kLine + "member \"b\" bad");
  EXPECT_EQ(r.taken(t0 + 102s), kAgain);
  EXPECT_EQ(r.taken(t0 + 103s), std::nullopt);
  // The same reason after a return is a change again.
  EXPECT_EQ(r.discarded("member \"b\" bad", t0 + 104s), kLine + "member \"b\" bad");
  // Controls in the reader's words are escaped, a long reason cut.
  EXPECT_EQ(r.discarded("x\n[ERROR]: forged", t0 + 105s), kLine + "x\\n[ERROR]: forged");
  const auto line = r.discarded(std::string(1000, 'r'), t0 + 106s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), kLine.size() + Intakor::kMaxShownReasonBytes + 3);
}

TEST(DiscardReport, AFlappingFeedIsBoundedAMinuteAndItsStateSaidWhenTheWindowAllows) {
  DiscardReport r;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  std::size_t lines = 0;
  // A bad payload and a good one every second, for a minute.
  for (int i = 0; i < 60; ++i) {
    if (r.discarded("bad", t0 + i * 1s)) ++lines;
    if (r.taken(t0 + i * 1s + 500ms)) ++lines;
  }
  EXPECT_EQ(lines, Intakor::kDiscardLinesPerWindow);
  // Past the window the state as it then stands is said.
  EXPECT_EQ(r.discarded("bad", t0 + 61s), kLine + "bad");
}

}  // namespace
}  // namespace discarded_payloads_test
