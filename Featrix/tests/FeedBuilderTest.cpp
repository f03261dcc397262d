/*
 * Checks how channel readings become feed output: a row for each group, JSON text from the flat
 * values, and a stamp string from a time point.
 */
#include "FeedBuilder.h"

#include <cmath>
#include <gtest/gtest.h>

namespace Featrix {
namespace {

TEST(Feed, ByteOrderEveryChannelAndFixedRowColumns) {
  std::vector<ChannelSettings> channels = {{"b", 1, "", 1000, 1, "l2", {}},
                                           {"a", 2, "", 1000, 1, "l1", {}},
                                           {"B", 3, "", 1000, 2, "l2", {}},
                                           {"c", 4, "", 1000, 1, "l2", {}}};
  RedisInfoTable locations{{"l1", {{"a", 2.5}}}, {"l2", {{"b", 1}, {"B", 0}, {"c", 3}}}};
  // l2 comes first in Channels, so its channels lead every row.
  FeedFrame frame = build_feed(channels, {"l2", "l1"}, locations);
  // Location order beats channel order: a is configured second but comes last, behind b and c.
  EXPECT_EQ(frame.rows[1], (CycleRow{1, 3, 2.5}));
  EXPECT_EQ(frame.rows[2], (CycleRow{0}));
  auto text = feed_payload(frame.values);
  ASSERT_TRUE(text.ok());
  // Keys sort by byte value, so B (0x42) precedes a (0x61).
  EXPECT_EQ(text.value(), R"({"B":0,"a":2.5,"b":1,"c":3})");
  EXPECT_FALSE(feed_payload({{"x", std::nan("")}}).ok());
  EXPECT_EQ(feed_payload({}).value(), "{}");
}

TEST(Stamp, IsTheLowWordOfTheNanosecondsAsSigned) {
  using namespace std::chrono;
  auto at = [](std::int64_t ns) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns))); };
  EXPECT_EQ(stamp_value(at(5)), "5");
  // The low 32 bits are 0x80000000, whose sign bit makes them -2^31; the higher word is dropped.
  EXPECT_EQ(stamp_value(at(0x1'8000'0000LL)), "-2147483648");
  EXPECT_EQ(stamp_value(at(0x2'7FFF'FFFFLL)), "2147483647");
  EXPECT_EQ(stamp_value(at(0x3'FFFF'FFFFLL)), "-1");
}

}  // namespace
}  // namespace Featrix
