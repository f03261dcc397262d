#pragma once
// Writing the agent's output files so that a full disk, a size limit or a
// crash never leaves half a record or half a file behind: a failed append
// is cut back to the file's earlier end, and a replaced file goes through a
// temporary file beside it that is flushed to storage before it is renamed
// over the old one. No file is written through a link: every file is named
// as an UnderRoot, and every folder between the agent root and the file,
// and the file itself, is opened without following a link (openat with
// O_NOFOLLOW, one name at a time from the root). A link planted at any of
// those names (pointing anywhere, inside the agent root or out of it) is
// refused, never followed. Only regular files are opened: a FIFO, a
// device or a socket planted at a file's name is refused as a link is,
// without waiting for a peer at its other end. A ".." name below the root
// is refused too: it would lead out of it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Support {

// A file or folder below the agent root. `root` is reached as given ("" for
// the working directory, else a folder, with or without a final "/"): where
// the agent is installed, links and all, is the installer's choice. Every
// name of `below` (relative: "data/logs/QVXAlerts.log"; empty and "."
// names are passed over, a ".." is refused) is reached through no link.
struct UnderRoot {
  std::string root;
  std::string below;

  // root and below joined: the path as shown in messages ("data/x.csv" for
  // the working directory).
  std::string full() const;
  // The folder that holds it: the same root, `below` less its last name.
  UnderRoot parent() const;
  // The last name of `below`.
  std::string name() const;
};

// A path as a program names it: relative to the working folder, which is
// the agent root (every name of it reached through no link); an absolute
// one (a folder given from outside) is its folder reached as given and its
// last name.
UnderRoot in_working_root(const std::string& path);

// Opens the folder `folder` for reading (O_DIRECTORY), walking down from
// the root one name at a time without following a link; with
// `make_missing`, a missing folder on the way is made (mode 0755 less the
// umask). A link on the way is refused: the error then says "refused
// <path up to the link>: it is a link, which is not followed"; a ".." name
// "refused <full path>: it names a parent folder (..), which is not
// followed"; any other error "cannot open <full path>: <cause>". The
// caller closes the descriptor.
Result<int> open_folder(const UnderRoot& folder, bool make_missing = false);

// Makes `folder` and its missing parents below the root as open_folder
// does; errors as there.
Status make_folders(const UnderRoot& folder);

// Opens the regular file `file` with `flags` (open(2) flags; O_NOFOLLOW and
// O_CLOEXEC are added; the descriptor is blocking unless O_NONBLOCK is
// given) and, with O_CREAT, `mode` less the umask, in its folder reached as
// open_folder does (no folder is made). A link at the file's name or at a
// folder on the way is refused with the errors above; a FIFO, a device or
// a socket at its name, at once, with "refused <full path>: it is not a
// regular file, which is not opened"; a folder there with "cannot open
// <full path>: Is a directory"; any other error "cannot open <full path>:
// <cause>". The caller closes the descriptor.
Result<int> open_no_link(const UnderRoot& file, int flags, unsigned mode = 0644);

// open_no_link for the entry `name` of the folder `dir` opened already
// (by open_folder); `shown` names the file in errors.
Result<int> open_in_folder(int dir, const std::string& name, int flags, unsigned mode, const std::string& shown);

// Whether `error` came from a link that open_no_link refused.
bool is_link_refusal(const Error& error);

// Whether `error` is any refusal above: a link, a name that is no regular
// file, a ".." name. Nothing was followed, opened or made there.
bool is_refusal(const Error& error);

// Appends `text` to `path` (created with `mode`, less the umask, when
// missing; never through a link) as one whole: when the write fails part
// way, the file is cut back to its length before the call. Errors name the
// path and the cause, e.g. "cannot write data/x.csv: No space left on
// device".
Status append_whole(const UnderRoot& path, std::string_view text, unsigned mode = 0644);

// Empties the existing file `path` (ftruncate on a descriptor opened
// without following a link; nothing is made when it is missing). Errors as
// for open_no_link, and "cannot truncate <path>: <cause>".
Status truncate_whole(const UnderRoot& path);

// Makes `text` the whole content of `path`: written to a new temporary
// file of a name of its own in the same folder (".<name>.<unique>.tmp",
// mode as above, created exclusively and never through a link, so nothing
// planted there is followed or overwritten), flushed to storage, renamed
// over `path` (a link at its name is replaced, never followed; a link at a
// folder on the way is refused as by open_no_link), and the folder
// flushed. On failure the temporary file is
// removed and `path` is left as it was. The one atomic replace of the
// agent: every file that holds state goes through it.
Status replace_whole(const UnderRoot& path, std::string_view text, unsigned mode = 0644);

// The same for content written by `write` into the open temporary file
// (for content too large to hold in memory, such as a copy of a model
// file); `write` returns an error to abandon the replace.
Status replace_with(const UnderRoot& path, const std::function<Status(int fd)>& write, unsigned mode = 0644);

// Copies the file `source` (read where it stands, e.g. an installed
// program) to `destination` through replace_with: a reader
// of `destination` sees the old file or the whole copy, never a part. The
// copy gets `mode` when one is given, else the permission bits of `source`
// as they stand (a 0600 model file stays 0600, whatever the umask).
Status copy_whole(const std::string& source, const UnderRoot& destination,
                  std::optional<unsigned> mode = std::nullopt);

// Writes all of `text` to `fd`, going on after short writes and
// interruptions. The error names `path` and the cause.
Status write_all(int fd, std::string_view text, const std::string& path);

}  // namespace Support
