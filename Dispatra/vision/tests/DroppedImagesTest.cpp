// Images the vision road cannot take: each cause is said once for the
// console, every image is named in the log within a bound a minute.

#include "vision/DroppedImages.h"

#include <gtest/gtest.h>

#include <string>

namespace dropped_images_test {
namespace {

using namespace std::chrono_literals;

TEST(DroppedImages, EachCauseIsSaidOnceAndEveryImageNamedInTheLogWithinABound) {
  Dispatra::DroppedImages drops;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const std::string truncated = "image: JPEG decoding failed: Premature end of JPEG file";
  auto first = drops.dropped("part-004", "Line1", truncated, t0);
  ASSERT_TRUE(first.said);
  EXPECT_FALSE(first.logged);
  EXPECT_EQ(*first.said, "Image dropped: part-004 (group Line1) cannot be taken (" + truncated +
                             "): no record, no alert, nothing stored; later images dropped for this cause are named "
                             "in the log only");
  auto second = drops.dropped("part-005", "Line1", truncated, t0 + 1s);
  EXPECT_FALSE(second.said);
  ASSERT_TRUE(second.logged);
  EXPECT_EQ(*second.logged, "Image part-005 (group Line1) dropped: " + truncated);
  // A flood of one cause: the said line and so many more a minute, then the
  // next line counts the rest.
  std::size_t logged = 1;
  for (int i = 0; i < 100; ++i) {
    auto l = drops.dropped("p" + std::to_string(i), "Line1", truncated, t0 + 2s + i * 100ms);
    EXPECT_FALSE(l.said);
    if (l.logged) ++logged;
  }
  EXPECT_EQ(logged + 1, Dispatra::kDroppedImageLinesPerMinute);
  auto later = drops.dropped("part-9", "Line1", truncated, t0 + 61s);
  ASSERT_TRUE(later.logged);
  EXPECT_NE(later.logged->find("(92 more such images not named)"), std::string::npos) << *later.logged;
  // Another cause is said again; names from outside are escaped.
  auto other = drops.dropped("x\n[*] forged", "Line1", "image: not a JPEG: bad", t0 + 62s);
  ASSERT_TRUE(other.said);
  EXPECT_NE(other.said->find("x\\n[*] forged"), std::string::npos);
}

TEST(DroppedImages, PastSoManyCausesTheyAreOnlyLogged) {
  Dispatra::DroppedImages drops;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (std::size_t i = 0; i < Dispatra::kMostSaidImageCauses; ++i) {
    EXPECT_TRUE(drops.dropped("a", "g", "cause " + std::to_string(i), t0).said);
  }
  auto more = drops.dropped("b", "g", "one cause more", t0);
  EXPECT_FALSE(more.said);
  EXPECT_TRUE(more.logged);
}

}  // namespace
}  // namespace dropped_images_test
