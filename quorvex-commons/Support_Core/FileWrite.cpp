#include "Support_Core/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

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

constexpr const char* kLinkRefused = ": it is a link, which is not followed";

}  // namespace

Result<int> open_no_link(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) return fd;
  // O_NOFOLLOW on a link at the last name gives ELOOP.
  if (errno == ELOOP) return Error::failure("refused " + path + kLinkRefused);
  return os_error("cannot open", path, errno);
}

bool is_link_refusal(const Error& error) {
  const std::string_view text = error.text;
  return text.starts_with("refused ") && text.ends_with(kLinkRefused);
}

Status truncate_whole(const std::string& path) {
  auto opened = open_no_link(path, O_WRONLY);
  if (!opened) return opened.error();
  const int fd = opened.value();
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error("cannot truncate", path, err);
  }
  if (::close(fd) != 0) return os_error("cannot close", path, errno);
  return {};
}

Status append_whole(const std::string& path, std::string_view text, unsigned mode) {
  auto opened = open_no_link(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!opened) return opened.error();
  const int fd = opened.value();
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

namespace {

std::atomic<unsigned> temporary_counter{0};

// Opens a new temporary file beside `path`, exclusively and not through a
// link; a name already taken (a crashed writer's leftover, something
// planted) is passed over for the next one.
Result<std::pair<int, std::string>> open_temporary(const std::string& path, unsigned mode) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = dir + "." + base + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) return std::pair<int, std::string>{fd, tmp};
    err = errno;
    if (err != EEXIST) break;
  }
  return os_error("cannot create a temporary file for", path, err);
}

}  // namespace

Status write_all(int fd, std::string_view text, const std::string& path) {
  if (!write_all(fd, text)) return os_error("cannot write", path, errno);
  return {};
}

Status replace_with(const std::string& path, const std::function<Status(int fd)>& write, unsigned mode) {
  auto opened = open_temporary(path, mode);
  if (!opened) return opened.error();
  const auto [fd, tmp] = opened.value();
  Status status;  // ok until a step fails
  if (auto st = write(fd); !st) {
    status = st;
  } else if (::fsync(fd) != 0) {
    status = os_error("cannot flush", tmp, errno);
  }
  if (::close(fd) != 0 && status) status = os_error("cannot close", tmp, errno);
  if (status && ::rename(tmp.c_str(), path.c_str()) != 0) status = os_error("cannot rename", tmp, errno);
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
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

Status replace_whole(const std::string& path, std::string_view text, unsigned mode) {
  return replace_with(
      path, [&](int fd) { return write_all(fd, text, path); }, mode);
}

Status copy_whole(const std::string& source, const std::string& destination, std::optional<unsigned> mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return os_error("cannot open", source, errno);
  struct stat st_source {};
  if (::fstat(in, &st_source) != 0) {
    const int err = errno;
    ::close(in);
    return os_error("cannot look up", source, err);
  }
  const unsigned bits = mode ? *mode : static_cast<unsigned>(st_source.st_mode & 07777);
  Status st = replace_with(
      destination,
      [&](int fd) -> Status {
        // The umask takes bits off at creation; the source's own bits are
        // what the copy must keep.
        if (!mode && ::fchmod(fd, static_cast<mode_t>(bits)) != 0) {
          return os_error("cannot set the mode of the copy of", source, errno);
        }
        char buffer[64 * 1024];
        for (;;) {
          const ssize_t n = ::read(in, buffer, sizeof buffer);
          if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("cannot read", source, errno);
          }
          if (n == 0) return {};
          if (!write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
            return os_error("cannot write", destination, errno);
          }
        }
      },
      bits);
  ::close(in);
  return st;
}

}  // namespace Support
