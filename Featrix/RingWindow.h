#pragma once
// A fixed-capacity window of doubles kept oldest first. Windows can hold
// hundreds of thousands of values and slide by one or a few values per
// message, so adding at the back and dropping at the front are O(1) per
// value; nothing is ever moved.

#include <cstddef>
#include <span>
#include <vector>

namespace Featrix {

class RingWindow {
 public:
  RingWindow() = default;
  // An empty window that can hold up to `capacity` values.
  explicit RingWindow(std::size_t capacity);

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return buffer_.size(); }
  bool empty() const { return size_ == 0; }

  // Value `i` counted from the oldest (0). Precondition: i < size().
  double operator[](std::size_t i) const {
    std::size_t at = head_ + i;
    if (at >= buffer_.size()) at -= buffer_.size();
    return buffer_[at];
  }
  // The newest value. Precondition: !empty().
  double back() const { return (*this)[size_ - 1]; }

  // Fills the window with `count` zeros (count is clamped to the capacity).
  void fill_zeros(std::size_t count);
  void clear() { head_ = size_ = 0; }

  // Drops the `count` oldest values (all of them when count >= size()).
  void drop_front(std::size_t count);

  // Appends `value`, then keeps only the newest `keep` values (never more
  // than the capacity). keep == 0 leaves the window empty.
  void push_keep_last(double value, std::size_t keep);

  // Appends `values` in order, then keeps only the newest `keep` values
  // (never more than the capacity).
  void append_keep_last(std::span<const double> values, std::size_t keep);

  // The values oldest first (for logs and tests).
  std::vector<double> to_vector() const;

 private:
  void push_unchecked(double value);

  std::vector<double> buffer_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace Featrix
