#pragma once
// The finished-cycle message of a group: a JSON object whose keys are "0"
// up to "n-1", key i holding row i of the cycle, one number per channel of
// the group in channel order.

#include <cstddef>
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

}  // namespace Analyra::rootcause
