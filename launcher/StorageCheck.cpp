/*
 * Tests folders by really creating, writing and deleting a small file, and reports changes in the
 * outcome through a callback. run() sleeps before each check(), which compares every folder's new
 * error with the last one told, so a look before the first period has passed needs its own check()
 * call.
 */
#include "StorageCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace launcher {

Support::Status probe_writable(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / (".write-probe-" + std::to_string(::getpid()));
  // A leftover of an earlier probe of this pid (a crash in between) is no
  // planted file: remove it, but never what a link points to.
  (void)::unlink(probe.c_str());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Support::Error::failure(std::strerror(errno));
  // A new block is what a full disk refuses.
  static constexpr char kLine[] = "probe\n";
  ssize_t n = 0;
  do {
    n = ::write(fd, kLine, sizeof kLine - 1);
  } while (n < 0 && errno == EINTR);
  // errno is saved here because close and unlink may overwrite it. A short write sets no errno, so
  // 3 of the 6 bytes written counts as ENOSPC.
  const int write_error = n < 0 ? errno : (n != static_cast<ssize_t>(sizeof kLine - 1) ? ENOSPC : 0);
  const int close_error = ::close(fd) != 0 ? errno : 0;
  (void)::unlink(probe.c_str());
  if (write_error != 0) return Support::Error::failure(std::strerror(write_error));
  if (close_error != 0) return Support::Error::failure(std::strerror(close_error));
  return {};
}

StorageWatch::StorageWatch(std::vector<std::filesystem::path> dirs, std::function<void(const std::string&)> say,
                           Probe probe)
    : say_(std::move(say)), probe_(std::move(probe)) {
  for (auto& d : dirs) folders_.push_back({std::move(d), {}});
}

bool StorageWatch::check() {
  bool all = true;
  for (auto& f : folders_) {
    auto st = probe_(f.dir);
    if (st) {
      if (!f.cause.empty()) say_("[*] " + f.dir.string() + " can be written again");
      f.cause.clear();
      continue;
    }
    all = false;
    // The error text is the key: repeated failures with the same text give one message, while a
    // different text is told again.
    if (st.error().text == f.cause) continue;
    f.cause = st.error().text;
    say_("[!] " + f.dir.string() + " cannot be written (" + f.cause +
         "): the agent's log lines and records there are lost until it can");
  }
  return all;
}

void StorageWatch::run(Support::Sleeper& sleeper, std::stop_token stop) {
  while (sleeper.sleep_for(kStorageCheckPeriod, stop)) (void)check();
}

}  // namespace launcher
