#include "ProcRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

#include "Logging_Core/OutsideText.h"

namespace Dispatra {

ProcRoot::ProcRoot(std::string folder) : folder_(std::move(folder)) {}

std::string ProcRoot::path(std::string_view relative) const {
  std::string p = folder_;
  if (p.empty() || p.back() != '/') p += '/';
  p.append(relative);
  return p;
}

Support::Status ProcRoot::for_each_line(std::string_view relative,
                                        const std::function<void(std::string_view)>& line) const {
  const std::string file = path(relative);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Support::Error::failure("open " + file + ": " + std::strerror(errno));
  }
  struct Open {
    int fd;
    ~Open() { ::close(fd); }
  } open{fd};
  // The kernel makes a table such as net/tcp anew on every read and hands
  // out at most a page of it a read, whatever the buffer (net/tcp: a header
  // and 26 sockets): a read that gives less than asked is no end of the
  // file, only a read that gives 0 is, and that last read is the price of
  // every line. The large buffer takes a regular file (a snapshot) in one
  // read.
  // The buffer is the thread's own and kept, so a probe cycle allocates
  // nothing.
  thread_local std::vector<char> chunk(kProcReadChunk);
  std::string carry;  // a line cut by the end of a read
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Support::Error::failure("read " + file + ": " + std::strerror(err));
    }
    if (n == 0) break;
    std::string_view text(chunk.data(), static_cast<std::size_t>(n));
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      if (end == std::string_view::npos) {
        carry.append(text);
        break;
      }
      if (carry.empty()) {
        line(text.substr(0, end));
      } else {
        carry.append(text.substr(0, end));
        line(carry);
        carry.clear();
      }
      text.remove_prefix(end + 1);
    }
  }
  if (!carry.empty()) line(carry);
  return {};
}

void ProcRoot::read_lines(std::string_view relative, const std::function<void(std::string_view)>& line) const {
  if (auto st = for_each_line(relative, line); !st) {
    std::cout << Logger::outside_text(st.error().text) + "\n" << std::flush;
  }
}

}  // namespace Dispatra
