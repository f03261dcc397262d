#pragma once
// A program run with a small disk under one of its folders, for tests that
// fill the disk while a program writes: an unprivileged user and mount
// namespace of its own (unshare -rm) with a tmpfs of the given size mounted
// over the folder. The folder's files are copied onto the small disk first;
// once the program has ended, what is on it is copied to `snapshot` (the
// disk itself goes away with the namespace).

#include <filesystem>
#include <string>
#include <vector>

namespace TestSupport {

struct SmallDisk {
  std::filesystem::path dir;       // the folder to cover (absolute)
  std::filesystem::path snapshot;  // an existing folder that receives its content at the end
  int kib = 64;                    // size of the disk
  // Fill the free space before the program starts and keep filling what
  // becomes free while it runs, so that every write that needs a new block
  // fails with ENOSPC (appends within a file's last block still succeed).
  bool keep_full = false;
};

// Empty when small disks can be made on this host; otherwise the reason
// (for a test to skip with).
std::string small_disk_unavailable();

// The command line that runs `argv` (its program through host_command) on
// `disk`, for a ProgramRunner; its exit status is the program's (90 and 91:
// the disk could not be prepared).
std::vector<std::string> on_small_disk(const SmallDisk& disk, const std::vector<std::string>& argv);

}  // namespace TestSupport
