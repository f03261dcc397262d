#pragma once
// The warnings about a local file that cannot be written (a read-only or
// full folder, a link planted at the file's name): one per cause, however
// often the write is tried again, and the task goes on. Once a write
// succeeds the file counts as sound again, so the next failure is warned
// about anew.

#include <cstddef>
#include <mutex>
#include <set>
#include <string>

namespace Support {

// At most this many distinct causes are warned about between two successes;
// a further new cause is not (a log that cannot be written must not make
// one warning per line of it).
inline constexpr std::size_t kMaxFileFaultCauses = 32;

class FileFaults {
 public:
  // A failed write with `cause` (its error text): true when that cause has
  // not been warned about since the last success, so the caller warns now.
  bool failed(const std::string& cause);
  // A write that succeeded: true when failures were outstanding (the caller
  // may say that the file is written again).
  bool succeeded();
  // Whether some failure is outstanding.
  bool failing() const;

 private:
  mutable std::mutex mutex_;  // guards causes_
  std::set<std::string> causes_;
};

}  // namespace Support
