#pragma once
// What the console loggers write while a test runs, readable at any moment
// (so a test can wait for a line a background task logs). Standard output is
// sent to a file for the capture's life; the destructor puts it back and
// copies what was captured there, so nothing a test prints is lost.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "support/TempDir.h"

namespace Intakor::Testing {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~LogCapture() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::string all = text();
    std::fwrite(all.data(), 1, all.size(), stdout);
    std::fflush(stdout);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const { return dir_.read("stdout"); }

  // True when a line's message (what follows its time stamp and blank) is
  // exactly `start`, or, given `end`, begins with `start` and ends with
  // `end` (both whole, not overlapping).
  bool has_line(std::string_view start, std::optional<std::string_view> end = std::nullopt) const {
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      auto blank = line.find(' ', line.find(' ') + 1);  // "date time message"
      if (blank == std::string::npos) continue;
      std::string_view message = std::string_view(line).substr(blank + 1);
      if (!end ? message == start
               : message.size() >= start.size() + end->size() && message.starts_with(start) &&
                     message.ends_with(*end)) {
        return true;
      }
    }
    return false;
  }

 private:
  TestSupport::TempDir dir_{"qvx-log"};
  std::string file_ = (dir_.path() / "stdout").string();
  int saved_ = -1;
};

}  // namespace Intakor::Testing
