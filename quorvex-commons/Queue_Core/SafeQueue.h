#pragma once
// A bounded, blocking first-in first-out queue for handing values from one
// task to another. A full queue holds its producers back and an empty one
// holds its consumers, so a stalled consumer can never make memory grow.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace Queue {

template <class T>
class SafeQueue {
 public:
  // A queue that holds at most `maxSize` items (at least one).
  explicit SafeQueue(std::size_t maxSize) : maxSize_(maxSize == 0 ? 1 : maxSize) {}

  SafeQueue(const SafeQueue&) = delete;
  SafeQueue& operator=(const SafeQueue&) = delete;

  // Waits while the queue is full, then appends `item`.
  void Enqueue(T item) {
    std::unique_lock lock(itemsMutex_);
    notFull_.wait(lock, [&] { return items_.size() < maxSize_; });
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
  }

  // As Enqueue, but gives up when `stop` is requested while waiting.
  // Returns false (and drops nothing: `item` is simply not queued) then.
  bool Enqueue(T item, std::stop_token stop) {
    std::unique_lock lock(itemsMutex_);
    if (!notFull_.wait(lock, stop, [&] { return items_.size() < maxSize_; })) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits while the queue is empty, then removes and returns the oldest item.
  T Dequeue() {
    std::unique_lock lock(itemsMutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    return take(lock);
  }

  // As Dequeue, but returns nothing when `stop` is requested while waiting.
  std::optional<T> Dequeue(std::stop_token stop) {
    std::unique_lock lock(itemsMutex_);
    if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    return take(lock);
  }

  // Removes and returns the oldest item when there is one; never waits.
  std::optional<T> TryDequeue() {
    std::unique_lock lock(itemsMutex_);
    if (items_.empty()) return std::nullopt;
    return take(lock);
  }

  // The number of items queued right now.
  std::size_t Size() const {
    std::lock_guard lock(itemsMutex_);
    return items_.size();
  }

  std::size_t MaxSize() const { return maxSize_; }

 private:
  T take(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t maxSize_;
  mutable std::mutex itemsMutex_;
  std::condition_variable_any notFull_;
  std::condition_variable_any notEmpty_;
  std::deque<T> items_;
};

}  // namespace Queue
