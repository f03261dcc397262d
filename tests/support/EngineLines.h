#pragma once
// The learning engine's stale and back lines in a program's output, as a
// test finds them: one line names every channel that changed the same way
// at one cycle ("channel a: readings are back", "channels a, b, c: ...").

#include <cstddef>
#include <string>
#include <vector>

namespace TestSupport {

// Where the engine's lines of `output` that say `what` (such as ": readings
// are back" or ": no new reading for more than") of `channel`, alone or
// among others, begin.
std::vector<std::size_t> engine_lines_of(const std::string& output, const std::string& channel,
                                         const std::string& what);

}  // namespace TestSupport
