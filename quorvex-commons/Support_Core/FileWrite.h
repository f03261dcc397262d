#pragma once
// Writing the agent's output files so that a full disk, a size limit or a
// crash never leaves half a record or half a file behind: a failed append
// is cut back to the file's earlier end, and a replaced file goes through a
// temporary file beside it that is flushed to storage before it is renamed
// over the old one.

#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Support {

// Appends `text` to `path` (created with `mode`, less the umask, when
// missing) as one whole: when the write fails part way, the file is cut
// back to its length before the call. Errors name the path and the cause,
// e.g. "cannot write data/x.csv: No space left on device".
Status append_whole(const std::string& path, std::string_view text, unsigned mode = 0644);

// Makes `text` the whole content of `path`: written to `path` + ".tmp"
// (mode as above), flushed, renamed over `path`, and the folder flushed.
// On failure the temporary file is removed and `path` is left as it was.
Status replace_whole(const std::string& path, std::string_view text, unsigned mode = 0644);

}  // namespace Support
