#pragma once
// One launcher per agent root: a lock on data/launcher.lock, held for the
// life of the process. A second launcher in the same root would start a
// second set of programs beside the first one's, and every record would go
// out twice. The system drops the lock when the holder ends, however it
// ends, so a crashed launcher never blocks the next start.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "Support_Core/Result.h"

namespace launcher {

inline constexpr const char* kRootLockPath = "data/launcher.lock";

// Takes the lock on `file` (created when missing) without waiting and writes
// this process's pid into it; a record lock on the file names the holder
// too, for a file that could not take the pid. The descriptor stays open
// (close-on-exec) for the life of the process; closing it releases the
// lock. Fails when another process holds it, with the holder's pid when the
// file or its record lock names one (`holder`, else 0), or when the file
// cannot be opened.
struct RootLockRefusal {
  pid_t holder = 0;
  std::string error;  // the system's error when the file could not be used
};
Support::Result<int> take_root_lock(const std::filesystem::path& file, RootLockRefusal* refusal = nullptr);

// The console text for a launcher refused in `root`.
std::string root_lock_message(const std::filesystem::path& root, const std::filesystem::path& file,
                              const RootLockRefusal& refusal);

}  // namespace launcher
