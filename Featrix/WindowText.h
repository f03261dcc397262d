#pragma once
// The text of a window's values as a channel's record line shows them,
// "[a b c]", kept from one line to the next. A window moves on by a few
// values a message, so most of its values were written in the line before:
// their text is taken from there and only the new values are converted.
// The text is the same as Logger::append_operand's of the values: a text is
// reused only for a value that is the same bit for bit, found by comparing
// the window with the values of the line before, never by assuming how the
// window moved.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RingWindow.h"

namespace Featrix {

// Windows longer than this are written without a memo: the memo holds
// about 30 bytes a value, and window lengths come from the configuration.
inline constexpr std::size_t kMostMemoValues = 4096;

// How many places of the last window are checked as the start of the new
// one before the window is converted anew.
inline constexpr std::size_t kMostShiftsTried = 8;

class WindowTextMemo {
 public:
  // Appends the text of `window`'s values, oldest first, to `out`.
  void append(std::string& out, const RingWindow& window);

 private:
  // The first value of the last window that the new one still holds (the
  // new window starts with the kept values), or values_.size() when none.
  std::size_t kept_from(const RingWindow& window) const;

  std::vector<std::uint64_t> values_;  // the last window's values, as bits
  std::vector<std::uint32_t> starts_;  // where each value's text starts in text_
  std::string text_;                   // their texts, one blank between neighbours
};

}  // namespace Featrix
