#include "FsStats.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Dispatra {

Support::Result<FsUsage> StatvfsFsStats::working_directory() const {
  // "." names the working directory's file system even when the directory
  // itself was removed, so its path never has to be learnt.
  struct statvfs st {};
  if (::statvfs(".", &st) != 0) {
    return Support::Error::failure(std::string("statvfs of the working directory: ") + std::strerror(errno));
  }
  FsUsage u;
  u.blocks = st.f_blocks;
  u.free_blocks = st.f_bfree;
  // The counts are in fragments; f_bsize stands in where a file system
  // leaves f_frsize zero.
  u.block_size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return u;
}

const FsStats& system_fs_stats() {
  static const StatvfsFsStats stats;
  return stats;
}

}  // namespace Dispatra
