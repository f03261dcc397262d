#pragma once
// The file-system statistics of the working directory, from statvfs on the
// device and from a fake in tests.

#include <cstdint>

#include "Support_Core/Result.h"

namespace Dispatra {

struct FsUsage {
  std::uint64_t blocks = 0;       // all data blocks
  std::uint64_t free_blocks = 0;  // free blocks, those kept for privileged users included
  std::uint64_t block_size = 0;   // bytes per block of the two counts
};

class FsStats {
 public:
  virtual ~FsStats() = default;
  // The statistics of the file system that holds the working directory,
  // or why they cannot be had. Safe to call from several tasks at once.
  virtual Support::Result<FsUsage> working_directory() const = 0;
};

// statvfs(".").
class StatvfsFsStats final : public FsStats {
 public:
  Support::Result<FsUsage> working_directory() const override;
};

// The process-wide statvfs source.
const FsStats& system_fs_stats();

}  // namespace Dispatra
