/*
 * Keeps the newest values in a circular buffer whose size is fixed at construction. head_ marks
 * the oldest value and size_ counts the live ones, so dropping moves head_ and adding writes just
 * past the end. The appending methods make room first, because push_unchecked does not test for a
 * full buffer.
 */
#include "RingWindow.h"

#include <algorithm>

namespace Featrix {

RingWindow::RingWindow(std::size_t capacity) : buffer_(capacity, 0.0) {}

void RingWindow::fill_zeros(std::size_t count) {
  count = std::min(count, buffer_.size());
  std::fill(buffer_.begin(), buffer_.end(), 0.0);
  head_ = 0;
  size_ = count;
}

void RingWindow::drop_front(std::size_t count) {
  if (count >= size_) {
    clear();
    return;
  }
  head_ += count;
  if (head_ >= buffer_.size()) head_ -= buffer_.size();
  size_ -= count;
}

void RingWindow::push_unchecked(double value) {
  // One subtraction is enough, as both parts are at most the capacity: with capacity 5, head_ 3
  // and size_ 4, slot 7 wraps to 2.
  std::size_t at = head_ + size_;
  if (at >= buffer_.size()) at -= buffer_.size();
  buffer_[at] = value;
  ++size_;
}

void RingWindow::push_keep_last(double value, std::size_t keep) {
  keep = std::min(keep, buffer_.size());
  if (keep == 0) {
    clear();
    return;
  }
  // Make room first so the value always fits, then the window holds the
  // newest `keep` values exactly as "append, then trim" would leave it.
  if (size_ >= keep) drop_front(size_ - (keep - 1));
  push_unchecked(value);
}

void RingWindow::append_keep_last(std::span<const double> values, std::size_t keep) {
  keep = std::min(keep, buffer_.size());
  if (keep == 0) {
    clear();
    return;
  }
  if (values.size() >= keep) {
    clear();
    values = values.subspan(values.size() - keep);
  } else if (size_ + values.size() > keep) {
    drop_front(size_ + values.size() - keep);
  }
  for (double v : values) push_unchecked(v);
}

std::vector<double> RingWindow::to_vector() const {
  std::vector<double> out;
  out.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace Featrix
