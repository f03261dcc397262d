#include "RootLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Support_Core/NumberText.h"

namespace launcher {
namespace root_lock {
namespace {

// A pid text is short; the file holds nothing else.
constexpr std::size_t kPidTextBytes = 32;

pid_t pid_in(int fd) {
  char buf[kPidTextBytes] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string text(buf, static_cast<std::size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  auto pid = Support::parse_i64(text);
  if (!pid || pid.value() <= 0 || pid.value() > 0x7fffffff) return 0;
  return static_cast<pid_t>(pid.value());
}

// The pid of the process holding the record lock on the file, or 0. It
// names the holder when the file could not take its pid (a full disk).
pid_t record_lock_holder(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return 0;
  return fl.l_pid;
}

}  // namespace
}  // namespace root_lock

Support::Result<int> take_root_lock(const std::filesystem::path& file, RootLockRefusal* refusal) {
  RootLockRefusal local;
  RootLockRefusal& r = refusal != nullptr ? *refusal : local;
  // O_NONBLOCK: a FIFO planted at the name would hold the open until a
  // peer opened its other end; it is refused below instead.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    r.error = std::strerror(errno);
    return Support::Error::failure("cannot open " + file.string() + ": " + r.error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = "it is not a regular file";
    ::close(fd);
    return Support::Error::failure("cannot open " + file.string() + ": " + r.error);
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    if (e == EWOULDBLOCK) {
      r.holder = root_lock::pid_in(fd);
      if (r.holder == 0) r.holder = root_lock::record_lock_holder(fd);
      ::close(fd);
      return Support::Error::failure(file.string() + " is held by another launcher" +
                                     (r.holder > 0 ? " (pid " + std::to_string(r.holder) + ")" : ""));
    }
    r.error = std::strerror(e);
    ::close(fd);
    return Support::Error::failure("cannot lock " + file.string() + ": " + r.error);
  }
  // Who holds it, for the message of the next one; the lock, not the text,
  // is what counts. A record lock beside it tells the same where the text
  // cannot be written (a full disk); the system drops it with the holder.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  (void)::fcntl(fd, F_SETLK, &fl);
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)ignored;
  }
  return fd;
}

std::string root_lock_message(const std::filesystem::path& root, const std::filesystem::path& file,
                              const RootLockRefusal& refusal) {
  if (!refusal.error.empty()) {
    return "[!] Cannot take " + file.string() + " in the agent root " + root.string() + ": " + refusal.error +
           ". Nothing was started.";
  }
  std::string who = refusal.holder > 0 ? "another launcher (pid " + std::to_string(refusal.holder) + ")"
                                       : "another launcher";
  return "[!] The agent root " + root.string() + " is in use by " + who + ", which holds " + file.string() +
         ". Nothing was started: stop that launcher first (Ctrl+C in its terminal" +
         (refusal.holder > 0 ? ", or kill -TERM " + std::to_string(refusal.holder) : std::string()) +
         "), or start this one in another agent root.";
}

}  // namespace launcher
