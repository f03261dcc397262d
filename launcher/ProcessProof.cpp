#include "ProcessProof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace launcher {
namespace process_proof {
namespace {

enum class Stat { Found, Missing, Unreadable };

Stat stat_of(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return Stat::Found;
  // A process that ended, a kernel task or a zombie has no program file: not
  // the process named.
  return errno == ENOENT || errno == ENOTDIR || errno == ESRCH ? Stat::Missing : Stat::Unreadable;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a line of a maps file ("<range> <perms> <offset> <maj>:<min>
// <inode> <path>") names the file.
bool maps_line_names(const std::string& line, const struct stat& file) {
  unsigned major_no = 0, minor_no = 0;
  unsigned long long inode = 0;
  if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major_no, &minor_no, &inode) != 3) return false;
  return inode == static_cast<unsigned long long>(file.st_ino) && major_no == major(file.st_dev) &&
         minor_no == minor(file.st_dev);
}

// A user-mode emulator's process shows the emulator as its program; the
// program it runs is mapped from its file.
Stat maps_name(const std::string& proc, const struct stat& file) {
  const int fd = ::open((proc + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? Stat::Missing : Stat::Unreadable;
  std::string line;
  char buf[4096];
  std::size_t total = 0;
  Stat result = Stat::Missing;
  // Read until read returns 0: the kernel hands the file out a page or
  // less at a time.
  while (total < kProcessMapsMaxBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Stat::Unreadable;
      break;
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (line.size() < sizeof buf) line += buf[i];
        continue;
      }
      if (maps_line_names(line, file)) {
        ::close(fd);
        return Stat::Found;
      }
      line.clear();
    }
  }
  ::close(fd);
  return result;
}

}  // namespace
}  // namespace process_proof

ProcessProof prove_process(pid_t pid, const std::filesystem::path& program, const std::filesystem::path& folder) {
  using process_proof::Stat;
  if (pid <= 0) return ProcessProof::Other;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat exe {}, cwd {}, want_exe {}, want_cwd {};
  // The process first: another user's is unreadable whatever is named.
  switch (process_proof::stat_of(proc + "/exe", exe)) {
    case Stat::Missing: return ProcessProof::Other;
    case Stat::Unreadable: return ProcessProof::Unreadable;
    case Stat::Found: break;
  }
  switch (process_proof::stat_of(proc + "/cwd", cwd)) {
    case Stat::Missing: return ProcessProof::Other;
    case Stat::Unreadable: return ProcessProof::Unreadable;
    case Stat::Found: break;
  }
  if (process_proof::stat_of(program.string(), want_exe) != Stat::Found ||
      process_proof::stat_of(folder.string(), want_cwd) != Stat::Found) {
    return ProcessProof::Other;
  }
  if (!process_proof::same_file(cwd, want_cwd)) return ProcessProof::Other;
  if (process_proof::same_file(exe, want_exe)) return ProcessProof::Proven;
  switch (process_proof::maps_name(proc, want_exe)) {
    case Stat::Found: return ProcessProof::Proven;
    case Stat::Unreadable: return ProcessProof::Unreadable;
    case Stat::Missing: return ProcessProof::Other;
  }
  return ProcessProof::Other;
}

}  // namespace launcher
