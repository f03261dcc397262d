/*
 * Exercises SafeQueue from one thread and then across threads, covering order, the size bound,
 * blocking on full and empty, and release by a stop token. In the threaded cases the std::jthread
 * objects are declared after the queues and flags they use, so they are joined before those are
 * destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "Queue_Core/SafeQueue.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

TEST(SafeQueue, KeepsOrderAndReportsSize) {
  Queue::SafeQueue<int> q(3);
  q.Enqueue(1);
  q.Enqueue(2);
  q.Enqueue(3);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(q.TryDequeue(), std::optional<int>(3));
  EXPECT_EQ(q.TryDequeue(), std::nullopt);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(SafeQueue, FullQueueHoldsTheProducerUntilAnItemIsTaken) {
  Queue::SafeQueue<int> q(2);
  q.Enqueue(1);
  q.Enqueue(2);
  std::atomic<bool> third_in{false};
  // The flag is set only after Enqueue returns, so a false value shows that the call is still
  // blocked.
  std::jthread producer([&] {
    q.Enqueue(3);
    third_in = true;
  });
  // The producer must still be waiting: the queue never exceeds its bound.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_in.load());
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_TRUE(TestSupport::wait_for([&] { return third_in.load(); }, 10s));
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(q.Dequeue(), 3);
}

TEST(SafeQueue, EmptyQueueHoldsTheConsumerUntilAnItemArrives) {
  Queue::SafeQueue<std::string> q(1);
  std::string got;
  std::jthread consumer([&] { got = q.Dequeue(); });
  std::this_thread::sleep_for(20ms);
  q.Enqueue("x");
  // Joining first makes the consumer's write to got visible here and keeps the read from racing
  // it.
  consumer.join();
  EXPECT_EQ(got, "x");
}

TEST(SafeQueue, StopRequestReleasesWaitingProducerAndConsumer) {
  Queue::SafeQueue<int> full(1);
  full.Enqueue(1);
  Queue::SafeQueue<int> empty(1);
  std::stop_source stop;
  std::atomic<int> released{0};
  std::jthread producer([&] {
    EXPECT_FALSE(full.Enqueue(2, stop.get_token()));
    ++released;
  });
  std::jthread consumer([&] {
    EXPECT_EQ(empty.Dequeue(stop.get_token()), std::nullopt);
    ++released;
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_TRUE(TestSupport::wait_for([&] { return released.load() == 2; }, 10s));
  // Still 1, because the item refused on stop was never appended.
  EXPECT_EQ(full.Size(), 1u);
}

TEST(SafeQueue, ManyProducersOneConsumerLoseNothing) {
  Queue::SafeQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.Enqueue(p * kPerProducer + i);
    });
  }
  // Starting at -1 lets producer 0's first value, 0, pass the strict comparison.
  std::vector<int> last(3, -1);
  for (int n = 0; n < 3 * kPerProducer; ++n) {
    int v = q.Dequeue();
    // Values encode their producer: 4001 / 2000 gives producer 2, whose item index is 1.
    int p = v / kPerProducer;
    // Each producer's items come out in the order it put them in.
    EXPECT_GT(v, last[p]);
    last[p] = v;
    EXPECT_LE(q.Size(), 4u);
  }
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
