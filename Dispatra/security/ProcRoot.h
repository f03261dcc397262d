#pragma once
// The folder the host probes read as /proc: the real one on the device, a
// snapshot of it in tests.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Dispatra {

// How much of a file one read asks for: a regular file (a snapshot) in one
// read; the kernel's tables give up to a page a read whatever is asked.
inline constexpr std::size_t kProcReadChunk = 64 * 1024;

class ProcRoot {
 public:
  ProcRoot() : ProcRoot("/proc") {}
  explicit ProcRoot(std::string folder);

  const std::string& folder() const { return folder_; }
  // folder() + "/" + relative, e.g. path("net/dev").
  std::string path(std::string_view relative) const;

  // Calls `line` with every line of the file `relative`, without its line
  // end, however long it is (the kernel's files have no line limit of their
  // own). The file is read kProcReadChunk bytes at a time until a read gives
  // 0 bytes: a read that gives less than asked is no end (the kernel hands
  // out its tables a page a read). The error says what failed: the open (no
  // line was read) or a read after the lines given so far.
  Support::Status for_each_line(std::string_view relative,
                                const std::function<void(std::string_view)>& line) const;

  // for_each_line for the probes: a failure is printed on standard output
  // (its control characters written out) and the lines given so far stand,
  // so an unreadable file reads as an empty one.
  void read_lines(std::string_view relative, const std::function<void(std::string_view)>& line) const;

 private:
  std::string folder_;
};

}  // namespace Dispatra
