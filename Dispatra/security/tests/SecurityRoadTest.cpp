// What the security use case takes from its configuration at start.
#include <gtest/gtest.h>

#include "SecurityRoad.h"

namespace Dispatra {
namespace {

// Each storage setting reaches its own limit (three different values, so
// that no two can be swapped unseen).
TEST(SecurityRoad, EachStorageSettingBecomesItsOwnLimit) {
  Configuration::Mode_Storage storage;
  storage.Max_Rows = 3;
  storage.Max_Secs = 7200;
  storage.Post_Event_Send_Time_secs = 45;
  const StorageLimits limits = storage_limits(storage);
  EXPECT_EQ(limits.MAX_ROWS, 3);
  EXPECT_EQ(limits.MAX_SECS, 7200);
  EXPECT_EQ(limits.POST_EVENT_WINDOW, 45);
}

}  // namespace
}  // namespace Dispatra
