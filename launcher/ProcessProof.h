#pragma once
// Whether a pid named by a file or a key (the bus mark, the local server's
// pid file) is the process it claims to be. Pids are reused: after a
// reboot, or once the process ended, the same number names whatever ran
// next, and a mark or a pid file anyone can write names anything. A pid
// counts only when its process runs the expected program file and works in
// the expected folder.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace launcher {

enum class ProcessProof {
  Proven,      // a process of that program file, working in that folder
  Other,       // no such process, or one of another program or folder
  Unreadable,  // its program or working folder cannot be read (another
               // user's process): it may be the one named
};

// At most this much of /proc/<pid>/maps is read in search of the program
// file.
inline constexpr std::size_t kProcessMapsMaxBytes = 4 * 1024 * 1024;

// Whether `pid` runs the file `program` (links followed to the file; the
// same file by device and inode) with `folder` (likewise) as its working
// folder. A program run through a user-mode emulator counts when the
// emulator has the file mapped. A program file or folder that does not exist
// proves nothing (Other).
ProcessProof prove_process(pid_t pid, const std::filesystem::path& program, const std::filesystem::path& folder);

}  // namespace launcher
