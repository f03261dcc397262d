#pragma once
// Writing the agent's output files so that a full disk, a size limit or a
// crash never leaves half a record or half a file behind: a failed append
// is cut back to the file's earlier end, and a replaced file goes through a
// temporary file beside it that is flushed to storage before it is renamed
// over the old one.

#include <functional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Support {

// Appends `text` to `path` (created with `mode`, less the umask, when
// missing) as one whole: when the write fails part way, the file is cut
// back to its length before the call. Errors name the path and the cause,
// e.g. "cannot write data/x.csv: No space left on device".
Status append_whole(const std::string& path, std::string_view text, unsigned mode = 0644);

// Makes `text` the whole content of `path`: written to a new temporary
// file of a name of its own in the same folder (".<name>.<unique>.tmp",
// mode as above, created exclusively and never through a link, so nothing
// planted there is followed or overwritten), flushed to storage, renamed
// over `path`, and the folder flushed. On failure the temporary file is
// removed and `path` is left as it was. The one atomic replace of the
// agent: every file that holds state goes through it.
Status replace_whole(const std::string& path, std::string_view text, unsigned mode = 0644);

// The same for content written by `write` into the open temporary file
// (for content too large to hold in memory, such as a copy of a model
// file); `write` returns an error to abandon the replace.
Status replace_with(const std::string& path, const std::function<Status(int fd)>& write, unsigned mode = 0644);

// Copies the file `source` to `destination` through replace_with: a reader
// of `destination` sees the old file or the whole copy, never a part.
Status copy_whole(const std::string& source, const std::string& destination, unsigned mode = 0644);

// Writes all of `text` to `fd`, going on after short writes and
// interruptions. The error names `path` and the cause.
Status write_all(int fd, std::string_view text, const std::string& path);

}  // namespace Support
