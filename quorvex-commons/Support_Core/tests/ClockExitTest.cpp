#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Support_Core/Clock.h"
#include "Support_Core/Exit.h"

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
