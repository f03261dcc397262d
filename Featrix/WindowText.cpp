#include "WindowText.h"

#include <algorithm>
#include <bit>

#include "Logging_Core/TextForm.h"

namespace Featrix {

std::size_t WindowTextMemo::kept_from(const RingWindow& window) const {
  const std::size_t n = window.size();
  if (n == 0) return values_.size();
  const std::uint64_t first = std::bit_cast<std::uint64_t>(window[0]);
  // The earliest match keeps the most text. Each candidate is checked
  // whole, and only a few are: a window of repeats could make every value a
  // candidate, and converting the whole window costs less than that.
  std::size_t tried = 0;
  for (std::size_t k = 0; k < values_.size() && tried < kMostShiftsTried; ++k) {
    if (values_[k] != first) continue;
    ++tried;
    const std::size_t kept = std::min(values_.size() - k, n);
    std::size_t i = 1;
    while (i < kept && values_[k + i] == std::bit_cast<std::uint64_t>(window[i])) ++i;
    if (i == kept && k + kept == values_.size()) return k;
  }
  return values_.size();
}

void WindowTextMemo::append(std::string& out, const RingWindow& window) {
  const std::size_t n = window.size();
  if (n > kMostMemoValues) {
    // Too long to keep: converted value by value, and the memo let go.
    values_ = {};
    starts_ = {};
    text_ = {};
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      Logger::append_float(out, window[i]);
    }
    out += ']';
    return;
  }
  const std::size_t k = kept_from(window);
  const std::size_t kept = values_.size() - k;
  // Drop the texts of the values the window let go, with the blank after.
  if (k == values_.size()) {
    text_.clear();
  } else if (k > 0) {
    const std::uint32_t cut = starts_[k];
    text_.erase(0, cut);
    for (std::size_t i = k; i < starts_.size(); ++i) starts_[i - k] = starts_[i] - cut;
  }
  starts_.resize(kept);
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(k));
  for (std::size_t i = kept; i < n; ++i) {
    const double v = window[i];
    if (i) text_ += ' ';
    starts_.push_back(static_cast<std::uint32_t>(text_.size()));
    values_.push_back(std::bit_cast<std::uint64_t>(v));
    Logger::append_float(text_, v);
  }
  out += '[';
  out += text_;
  out += ']';
}

}  // namespace Featrix
