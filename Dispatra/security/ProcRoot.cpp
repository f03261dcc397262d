#include "ProcRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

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
  FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) {
    return Support::Error::failure("open " + file + ": " + std::strerror(errno));
  }
  // getline grows the buffer to the longest line.
  struct Open {
    FILE* f;
    char* buf = nullptr;
    ~Open() {
      std::free(buf);
      std::fclose(f);
    }
  } open{f};
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&open.buf, &cap, f)) >= 0) {
    std::string_view text(open.buf, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    line(text);
  }
  const int err = errno;
  const bool failed = std::ferror(f) != 0;
  if (failed) return Support::Error::failure("read " + file + ": " + std::strerror(err));
  return {};
}

void ProcRoot::read_lines(std::string_view relative, const std::function<void(std::string_view)>& line) const {
  if (auto st = for_each_line(relative, line); !st) {
    std::cout << Logger::outside_text(st.error().text) + "\n" << std::flush;
  }
}

}  // namespace Dispatra
