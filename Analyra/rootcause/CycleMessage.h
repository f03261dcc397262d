#pragma once
// The finished-cycle message of a group: a JSON object whose keys are "0"
// up to "n-1", key i holding row i of the cycle, one number per channel of
// the group in channel order.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Analyra::rootcause {

using CycleRows = std::vector<std::vector<float>>;

// A message longer than this is refused unread: the longest cycle the
// library takes (50 rows of 50 values) is well below it.
inline constexpr std::size_t kMaxCycleMessageBytes = 256u * 1024u;
// Rows of a cycle the library holds.
inline constexpr std::size_t kMaxCycleRows = 50;

// The rows of `text` as 32-bit floats, read from the bounded reader's
// events (no tree is built). Errors (the message is dropped): too long,
// not JSON or nested too deep, not an object, keys other than exactly "0"
// to "n-1" (one spelling each, none repeated), a row that is not a list of
// numbers, a value that is not finite as a 32-bit float, and the rules of
// checkCycle. Text that is not JSON is refused as such whatever it holds
// before its fault; otherwise the first fault in text order is named.
Support::Result<CycleRows> decodeCycle(std::string_view text, int channels);

// A cycle the library can take: 1 to kMaxCycleRows rows of exactly
// `channels` values each. The error says what is wrong.
Support::Status checkCycle(const CycleRows& rows, int channels);

// Channels of a group whose cycles CycleDecoder reads in its own pass.
inline constexpr int kMaxCycleChannels = 50;

// The worker's decoder of its group's cycle messages: the rows and the
// refusals of decodeCycle, in buffers it keeps, so that once a first cycle
// has been read a cycle costs no allocation. A message in the form every
// good cycle has (keys "0" to "n-1" in any order, each a list of exactly
// the group's count of numbers that are finite as 32-bit floats, between
// JSON blanks only) is read in one pass over its text; any other message,
// whatever its fault, is left to decodeCycle, which names it.
class CycleDecoder {
 public:
  // Reads `text` for a group of `channels` channels; on an error the rows
  // are none. The rows stay valid until the next call.
  Support::Status decode(std::string_view text, int channels);

  std::size_t rows() const { return rows_; }
  // Row i (below rows()): one value per channel.
  std::span<const float> row(std::size_t i) const {
    return std::span<const float>(values_).subspan(i * channels_, channels_);
  }

 private:
  bool onePass(std::string_view text);

  std::vector<float> values_;  // row i at [i * channels_, (i + 1) * channels_)
  std::size_t channels_ = 0;
  std::size_t rows_ = 0;
  std::array<bool, kMaxCycleRows> seen_{};
};

}  // namespace Analyra::rootcause
