#pragma once
// Writing the agent's output files so that a full disk, a size limit or a
// crash never leaves half a record or half a file behind: a failed append
// is cut back to the file's earlier end, and a replaced file goes through a
// temporary file beside it that is flushed to storage before it is renamed
// over the old one. No file is written through a link: a link planted at a
// file's name (pointing anywhere, inside the agent root or out of it) is
// refused, never followed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Support {

// Opens `path` with `flags` (open(2) flags; O_NOFOLLOW and O_CLOEXEC are
// added) and, with O_CREAT, `mode` less the umask. A link at `path` is
// refused: the error then says "refused <path>: it is a link, which is not
// followed"; any other error "cannot open <path>: <cause>". The caller
// closes the descriptor.
Result<int> open_no_link(const std::string& path, int flags, unsigned mode = 0644);

// Whether `error` came from a link that open_no_link refused.
bool is_link_refusal(const Error& error);

// Appends `text` to `path` (created with `mode`, less the umask, when
// missing; never through a link) as one whole: when the write fails part
// way, the file is cut back to its length before the call. Errors name the
// path and the cause, e.g. "cannot write data/x.csv: No space left on
// device".
Status append_whole(const std::string& path, std::string_view text, unsigned mode = 0644);

// Empties the existing file `path` (ftruncate on a descriptor opened
// without following a link; nothing is made when it is missing). Errors as
// for open_no_link, and "cannot truncate <path>: <cause>".
Status truncate_whole(const std::string& path);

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
// of `destination` sees the old file or the whole copy, never a part. The
// copy gets `mode` when one is given, else the permission bits of `source`
// as they stand (a 0600 model file stays 0600, whatever the umask).
Status copy_whole(const std::string& source, const std::string& destination,
                  std::optional<unsigned> mode = std::nullopt);

// Writes all of `text` to `fd`, going on after short writes and
// interruptions. The error names `path` and the cause.
Status write_all(int fd, std::string_view text, const std::string& path);

}  // namespace Support
