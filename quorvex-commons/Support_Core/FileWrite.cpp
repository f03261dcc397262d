#include "Support_Core/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Support {

namespace {

Error os_error(const char* what, const std::string& path, int err) {
  return Error::failure(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Writes all of `text`, going on after short writes and interruptions;
// errno tells why when it returns false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status append_whole(const std::string& path, std::string_view text, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return os_error("cannot open", path, errno);
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error("cannot look up", path, err);
  }
  if (!write_all(fd, text)) {
    const int err = errno;
    // Whatever part of the record went out is taken back, so that readers
    // of the file never meet a torn last record.
    (void)::ftruncate(fd, before.st_size);
    ::close(fd);
    return os_error("cannot write", path, err);
  }
  if (::close(fd) != 0) return os_error("cannot close", path, errno);
  return {};
}

Status replace_whole(const std::string& path, std::string_view text, unsigned mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return os_error("cannot create", tmp, errno);
  int err = 0;
  const char* what = nullptr;
  if (!write_all(fd, text)) {
    err = errno;
    what = "cannot write";
  } else if (::fsync(fd) != 0) {
    err = errno;
    what = "cannot flush";
  }
  if (::close(fd) != 0 && !what) {
    err = errno;
    what = "cannot close";
  }
  if (!what && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    what = "cannot rename";
  }
  if (what) {
    ::unlink(tmp.c_str());
    return os_error(what, tmp, err);
  }
  // The rename itself reaches the disk with the folder.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace Support
