#include <gtest/gtest.h>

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

}  // namespace
