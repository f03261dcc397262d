#include "Support_Core/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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
constexpr const char* kNotRegularRefused = ": it is not a regular file, which is not opened";
constexpr const char* kParentRefused = ": it names a parent folder (..), which is not followed";

Error link_refused(const std::string& path) { return Error::failure("refused " + path + kLinkRefused); }
Error not_regular_refused(const std::string& path) { return Error::failure("refused " + path + kNotRegularRefused); }

// Whether the entry `name` of the folder `dir` is a link itself.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The names of `below`, empty and "." ones left out (they name the same
// folder). A ".." is refused: walked like a folder, it would lead out of
// the root ("data/../../x").
Result<std::vector<std::string>> names_of(std::string_view below, const std::string& shown) {
  std::vector<std::string> names;
  while (!below.empty()) {
    const auto slash = below.find('/');
    const std::string_view name = below.substr(0, slash);
    if (name == "..") return Error::failure("refused " + shown + kParentRefused);
    if (!name.empty() && name != ".") names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    below.remove_prefix(slash + 1);
  }
  return names;
}

std::string joined(const std::string& root, std::string_view below) {
  if (root.empty()) return std::string(below);
  if (below.empty()) return root;
  return root.back() == '/' ? root + std::string(below) : root + "/" + std::string(below);
}

// Opens the folder `folder` down from its root, one name at a time and
// through no link (see open_folder); errors other than a refusal name
// `shown`, the path the caller is after.
Result<int> walk(const UnderRoot& folder, bool make_missing, const std::string& shown) {
  const std::string root = folder.root.empty() ? "." : folder.root;
  auto names = names_of(folder.below, shown);
  if (!names) return names.error();
  // The root itself is reached as given.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", shown, errno);
  std::string walked = folder.root;
  for (const std::string& name : names.value()) {
    walked = joined(walked, name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd, name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && make_missing) {
      // Made by another task meanwhile is as good as made here.
      if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(fd);
        return os_error("cannot make", walked, err);
      }
      next = ::openat(fd, name.c_str(), kFlags);
    }
    if (next < 0) {
      const int err = errno;
      // O_NOFOLLOW with O_DIRECTORY on a link gives ENOTDIR (or ELOOP):
      // told apart from a plain file by looking at the entry itself.
      const bool link = (err == ENOTDIR || err == ELOOP) && is_link_at(fd, name.c_str());
      ::close(fd);
      if (link) return link_refused(walked);
      return os_error("cannot open", shown, err);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Closes a folder descriptor at the end of a scope.
struct FolderFd {
  int fd;
  ~FolderFd() { ::close(fd); }
};

// Whether `mode` is a FIFO, a device or a socket: neither a regular file,
// a folder nor a link.
bool is_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

// Whether the entry `name` of the folder `dir` is a special file.
bool is_special_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_special(st.st_mode);
}

// Opens the regular file `name` of the open folder `dir` through no link;
// `shown` names it in errors.
Result<int> open_at(int dir, const std::string& name, int flags, unsigned mode, const std::string& shown) {
  // O_NONBLOCK: a FIFO planted at the name would hold the open until a peer
  // opens its other end, for good if none ever does. Without a peer the
  // open fails (ENXIO for a writer); with one, the check below refuses it.
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW on a link at the last name gives ELOOP.
    if (err == ELOOP || ((err == ENOTDIR || err == EEXIST) && is_link_at(dir, name.c_str()))) {
      return link_refused(shown);
    }
    if (is_special_at(dir, name.c_str())) return not_regular_refused(shown);
    return os_error("cannot open", shown, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error("cannot look up", shown, err);
  }
  // A FIFO, a device or a socket is nothing the agent writes or reads as a
  // file of its own; a folder is told as the open for writing tells it.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return os_error("cannot open", shown, EISDIR);
    return not_regular_refused(shown);
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      return os_error("cannot open", shown, err);
    }
  }
  return fd;
}

}  // namespace

std::string UnderRoot::full() const { return joined(root, below); }

UnderRoot UnderRoot::parent() const {
  const auto slash = below.rfind('/');
  return {root, slash == std::string::npos ? std::string() : below.substr(0, slash)};
}

std::string UnderRoot::name() const {
  const auto slash = below.rfind('/');
  return slash == std::string::npos ? below : below.substr(slash + 1);
}

UnderRoot in_working_root(const std::string& path) {
  if (!path.starts_with('/')) return {"", path};
  const auto slash = path.rfind('/');
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

Result<int> open_folder(const UnderRoot& folder, bool make_missing) {
  return walk(folder, make_missing, folder.full());
}

Status make_folders(const UnderRoot& folder) {
  auto opened = open_folder(folder, true);
  if (!opened) return opened.error();
  ::close(opened.value());
  return {};
}

Result<int> open_no_link(const UnderRoot& file, int flags, unsigned mode) {
  const std::string shown = file.full();
  const std::string name = file.name();
  if (name.empty() || name == "." || name == "..") return Error::failure("cannot open " + shown + ": not a file name");
  auto dir = walk(file.parent(), false, shown);
  if (!dir) return dir.error();
  const FolderFd folder{dir.value()};
  return open_at(folder.fd, name, flags, mode, shown);
}

Result<int> open_in_folder(int dir, const std::string& name, int flags, unsigned mode, const std::string& shown) {
  return open_at(dir, name, flags, mode, shown);
}

bool is_link_refusal(const Error& error) {
  const std::string_view text = error.text;
  return text.starts_with("refused ") && text.ends_with(kLinkRefused);
}

bool is_refusal(const Error& error) {
  const std::string_view text = error.text;
  return text.starts_with("refused ") &&
         (text.ends_with(kLinkRefused) || text.ends_with(kNotRegularRefused) || text.ends_with(kParentRefused));
}

Status truncate_whole(const UnderRoot& file) {
  const std::string path = file.full();
  auto opened = open_no_link(file, O_WRONLY);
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

Status append_whole(const UnderRoot& file, std::string_view text, unsigned mode) {
  const std::string path = file.full();
  auto opened = open_no_link(file, O_WRONLY | O_APPEND | O_CREAT, mode);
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

// Opens a new temporary file beside the file `base` of the open folder
// `dir`, exclusively and not through a link; a name already taken (a
// crashed writer's leftover, something planted) is passed over for the
// next one. Gives the descriptor and the temporary's name in `dir`.
Result<std::pair<int, std::string>> open_temporary(int dir, const std::string& base, const std::string& shown,
                                                   unsigned mode) {
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tmp = "." + base + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(temporary_counter.fetch_add(1)) + ".tmp";
    const int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd >= 0) return std::pair<int, std::string>{fd, tmp};
    err = errno;
    if (err != EEXIST) break;
  }
  return os_error("cannot create a temporary file for", shown, err);
}

}  // namespace

Status write_all(int fd, std::string_view text, const std::string& path) {
  if (!write_all(fd, text)) return os_error("cannot write", path, errno);
  return {};
}

Status replace_with(const UnderRoot& file, const std::function<Status(int fd)>& write, unsigned mode) {
  const std::string path = file.full();
  const std::string base = file.name();
  if (base.empty() || base == "." || base == "..") return Error::failure("cannot open " + path + ": not a file name");
  auto dir = walk(file.parent(), false, path);
  if (!dir) return dir.error();
  const FolderFd folder{dir.value()};
  auto opened = open_temporary(folder.fd, base, path, mode);
  if (!opened) return opened.error();
  const auto [fd, tmp_name] = opened.value();
  const std::string tmp = joined(file.parent().full(), tmp_name);
  Status status;  // ok until a step fails
  if (auto st = write(fd); !st) {
    status = st;
  } else if (::fsync(fd) != 0) {
    status = os_error("cannot flush", tmp, errno);
  }
  if (::close(fd) != 0 && status) status = os_error("cannot close", tmp, errno);
  // A link at the file's name is replaced, not followed.
  if (status && ::renameat(folder.fd, tmp_name.c_str(), folder.fd, base.c_str()) != 0) {
    status = os_error("cannot rename", tmp, errno);
  }
  if (!status) {
    ::unlinkat(folder.fd, tmp_name.c_str(), 0);
    return status;
  }
  // The rename itself reaches the disk with the folder.
  (void)::fsync(folder.fd);
  return {};
}

Status replace_whole(const UnderRoot& path, std::string_view text, unsigned mode) {
  const std::string shown = path.full();
  return replace_with(
      path, [&](int fd) { return write_all(fd, text, shown); }, mode);
}

Status copy_whole(const std::string& source, const UnderRoot& destination, std::optional<unsigned> mode) {
  // Not held by a FIFO at the source's name (see open_at).
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return os_error("cannot open", source, errno);
  struct stat st_source {};
  if (::fstat(in, &st_source) != 0) {
    const int err = errno;
    ::close(in);
    return os_error("cannot look up", source, err);
  }
  if (!S_ISREG(st_source.st_mode)) {
    ::close(in);
    return not_regular_refused(source);
  }
  const int blocking = ::fcntl(in, F_GETFL);
  if (blocking != -1) (void)::fcntl(in, F_SETFL, blocking & ~O_NONBLOCK);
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
            return os_error("cannot write", destination.full(), errno);
          }
        }
      },
      bits);
  ::close(in);
  return st;
}

}  // namespace Support
