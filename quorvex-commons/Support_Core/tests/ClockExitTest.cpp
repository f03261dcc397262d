#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Support_Core/Clock.h"
#include "Support_Core/Exit.h"
#include "support/TempDir.h"

namespace {

TEST(RealSleeper, StopRequestEndsThePauseEarly) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  bool completed = Support::real_sleeper().sleep_for(std::chrono::seconds(30), stop.get_token());
  EXPECT_FALSE(completed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RealSleeper, PauseWithoutStopCompletes) {
  EXPECT_TRUE(Support::real_sleeper().sleep_for(std::chrono::milliseconds(1)));
}

// Past 2038 the seconds no longer fit the boards' 32-bit time_t; before
// the epoch they round down, not towards zero.
TEST(WallTime, UnixSecondsAndNanosecondsKeepSixtyFourBits) {
  using std::chrono::seconds;
  using std::chrono::milliseconds;
  const Support::Clock::time_point late(seconds(4'000'000'000LL) + milliseconds(250));
  EXPECT_EQ(Support::unix_seconds(late), 4'000'000'000LL);
  EXPECT_EQ(Support::unix_nanoseconds(late), 4'000'000'000'250'000'000LL);
  EXPECT_EQ(Support::unix_seconds(Support::Clock::time_point(milliseconds(-1500))), -2);
}

TEST(WallTime, LocalTimeFollowsTheTimeZone) {
  TestSupport::ScopedEnv tz("TZ", "QVX-3");  // three hours east of UTC
  ::tzset();
  // 2023-11-14 22:13:20 UTC
  const std::tm local = Support::local_time(Support::Clock::time_point(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(local.tm_year + 1900, 2023);
  EXPECT_EQ(local.tm_mon + 1, 11);
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 1);
  EXPECT_EQ(local.tm_min, 13);
  EXPECT_EQ(local.tm_sec, 20);
}

TEST(ExitDeath, FlushHooksRunBeforeTheProcessEnds) {
  EXPECT_EXIT(
      {
        Support::register_flush_hook([] { std::fputs("hook ran\n", stderr); });
        Support::exit_with_message(2, "stopping");
      },
      ::testing::ExitedWithCode(2), "stopping\nhook ran");
}

TEST(ExitDeath, AnExitFromInsideAHookEndsWithItsOwnStatus) {
  EXPECT_EXIT(
      {
        Support::register_flush_hook([] { Support::exit_now(5); });
        Support::exit_now(3);
      },
      ::testing::ExitedWithCode(5), "");
}

// A second thread that exits while the first is still inside a hook must not
// end the process before the hook has done its work.
TEST(ExitDeath, AConcurrentExitWaitsForTheHooks) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> in_hook{false};
        static std::atomic<bool> second_exiting{false};
        Support::register_flush_hook([] {
          if (in_hook.exchange(true)) return;  // the second thread's run
          for (int i = 0; i < 10000 && !second_exiting; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // Long enough for a second exit that ignores the hooks to win.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::fputs("hook finished\n", stderr);
        });
        std::jthread first([] { Support::exit_now(3); });  // never joined: the process ends
        for (int i = 0; i < 10000 && !in_hook; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        second_exiting = true;
        Support::exit_now(3);
      },
      ::testing::ExitedWithCode(3), "hook finished");
}

}  // namespace
