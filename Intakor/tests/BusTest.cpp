#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bus.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// Records every pause and holds each while `hold` is set, so the test
// decides when the publisher looks at the bus again.
class GateSleeper final : public Support::Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
    }
    while (hold && !stop.stop_requested()) std::this_thread::sleep_for(2ms);
    return Support::real_sleeper().sleep_for(std::min<std::chrono::nanoseconds>(d, 2ms), stop);
  }
  std::vector<std::chrono::nanoseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  std::atomic<bool> hold{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

// The bus is down when publishing starts: the publisher probes every 5 s,
// messages wait in the bounded queue, and once the bus is back they go out
// in order. A message JSON cannot hold is dropped, not sent.
TEST(PubRedis, WaitsForTheBusThenPublishesInOrder) {
  TestSupport::RedisServer bus;
  bus.stop();
  Queue::SafeQueue<SensorValuesMessage> pipeline(100);
  GateSleeper sleeper;
  std::jthread publisher([&](std::stop_token st) {
    pub_redis(RedisTarget{bus.address(), 0, "", ""}, pipeline, sleeper, st);
  });
  pipeline.Enqueue({{"12", {1.5}}});
  pipeline.Enqueue({{"12", {std::numeric_limits<double>::quiet_NaN()}}});
  pipeline.Enqueue({});
  pipeline.Enqueue({{"13", {2}}, {"12", {3}}});
  ASSERT_TRUE(TestSupport::wait_for([&] { return !sleeper.pauses().empty(); }, 20s));

  bus.start();
  auto sub = SafeRedis::RedisClient(bus.address()).subscribe("SensorValues");
  ASSERT_TRUE(sub.ok());
  sleeper.hold = false;
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = sub.value().receive_for(10s);
    ASSERT_TRUE(m.ok()) << m.error().text;
    got.push_back(m.value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"12":[1.5]})", "{}", R"({"12":[3],"13":[2]})"}));
  publisher.request_stop();
  publisher.join();
  // The bus was probed 5 s apart while it was down; publications are paced
  // by 1 ms.
  auto pauses = sleeper.pauses();
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 5s);
  for (auto d : pauses) EXPECT_TRUE(d == 5s || d == 1ms) << d.count() << " ns";
}

}  // namespace
}  // namespace Intakor
