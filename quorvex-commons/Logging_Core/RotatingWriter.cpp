#include "Logging_Core/RotatingWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "Logging_Core/GzipFile.h"
#include "Logging_Core/LogLine.h"

namespace Logger {
namespace {

constexpr std::uint64_t kMegabyte = 1'048'576;
constexpr int kDefaultMegabytes = 100;

std::string_view ext_of(std::string_view base) {
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

std::string errno_text(const char* what, const std::filesystem::path& p, int err) {
  return std::string(what) + " " + p.native() + ": " + std::strerror(err);
}

// Longest a signal handler waits for a write of the buffered lines under
// way on another thread, in steps of a millisecond.
constexpr int kSignalWaitSteps = 1000;

// Why a line is refused once a signal handler has taken the buffer.
constexpr const char* kEndingOnSignal = "the process is ending on a signal";

// Writes all of `data` to `fd`, going on after short writes and
// interruptions, with system calls only (the signal handler uses it too).
// When a write fails part way (a full disk), the bytes of the line it cut
// are taken off the file again: the file ends with the last line written
// whole, and the next line written, once there is room, starts a line of
// its own instead of joining the cut one. Gives the errno of the failure,
// 0 when everything went out.
int write_whole_lines(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : ENOSPC;  // a write of nothing: no room
    size_t whole = done;
    while (whole > 0 && data[whole - 1] != '\n') --whole;
    const auto cut = static_cast<off_t>(done - whole);
    struct stat st {};
    if (cut > 0 && ::fstat(fd, &st) == 0 && st.st_size >= cut) (void)::ftruncate(fd, st.st_size - cut);
    return err;
  }
  return 0;
}

// SIGTERM, SIGINT and SIGHUP held back from this thread for the scope: the
// process does not end on them while this thread writes the buffered
// lines. Another thread takes such a signal meanwhile; its handler waits
// for the write (write_pending_in_signal_handler). One sent to this thread
// alone comes at the end of the scope.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    held_ = ::pthread_sigmask(SIG_BLOCK, &ending, &before_) == 0;
  }
  ~EndingSignalsHeld() {
    if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_{};
  bool held_ = false;
};

// A relative `path` below the working directory (taken now), an absolute
// one below its own folder.
Support::UnderRoot log_file_of(const std::filesystem::path& path) {
  if (path.is_absolute()) return {path.parent_path().native(), path.filename().native()};
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return {ec ? std::string() : cwd.native(), path.native()};
}

std::vector<std::string> folder_names(const std::string& below) {
  std::vector<std::string> names;
  for (const auto& part : std::filesystem::path(below)) {
    if (!part.empty() && part != "." && part != "/") names.push_back(part.native());
  }
  return names;
}

bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Closes a descriptor at the end of a scope.
struct BackupFolderFd {
  int fd;
  ~BackupFolderFd() { ::close(fd); }
};

}  // namespace

std::string backup_file_name(std::string_view base_name, std::chrono::system_clock::time_point when) {
  const std::string_view ext = ext_of(base_name);
  std::string name(base_name.substr(0, base_name.size() - ext.size()));
  name += '-';
  name += backup_stamp(when);
  name += ext;
  return name;
}

RotatingWriter::RotatingWriter(std::filesystem::path path, int max_size_mb, int max_backups,
                               const Support::Clock& clock, Support::Sleeper& sleeper)
    : file_(log_file_of(path)),
      folder_(file_.parent()),
      path_(file_.full()),
      name_(file_.name()),
      folders_(folder_names(folder_.below)),
      stem_([&] {
        const std::string base = path.filename().native();
        return base.substr(0, base.size() - ext_of(base).size());
      }()),
      ext_(ext_of(path.filename().native())),
      max_bytes_(static_cast<std::uint64_t>(max_size_mb > 0 ? max_size_mb : kDefaultMegabytes) *
                 kMegabyte),
      max_backups_(max_backups),
      clock_(clock),
      sleeper_(sleeper),
      // Not zeroed: only the pages a flush's lines reach are ever touched,
      // a few in most programs, so the rest of the buffer costs no memory.
      buffer_(std::make_unique_for_overwrite<char[]>(kLineBufferBytes)),
      compressor_([this](std::stop_token stop) { compress_loop(std::move(stop)); }),
      flusher_([this](std::stop_token stop) { flush_loop(std::move(stop)); }) {}

RotatingWriter::~RotatingWriter() {
  flusher_.request_stop();
  flusher_.join();
  {
    std::lock_guard lock(file_mutex_);
    if (buffered_.load(std::memory_order_acquire) != 0) (void)report(flush_locked());
    if (echo_ != nullptr) std::fflush(echo_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The compressor drains what is pending before it ends.
  compressor_.request_stop();
  compressor_.join();
}

Support::Status RotatingWriter::open_file() {
  // Never through a link, at the log's name or at a folder on the way.
  // A folder that cannot be made shows in the open's error, which names
  // the file.
  (void)Support::make_folders(folder_);
  auto opened = Support::open_no_link(file_, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened) {
    // "open <path>: <cause>", as for the other steps of the log.
    const std::string& text = opened.error().text;
    constexpr std::string_view kCannot = "cannot ";
    if (text.starts_with(kCannot)) return Support::Error::failure(text.substr(kCannot.size()));
    return opened.error();
  }
  fd_ = opened.value();
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return Support::Status::success();
}

void RotatingWriter::rotate() {
  ::close(fd_);
  fd_ = -1;
  // Stamps strictly increase and never name an existing file, so two
  // rotations within one millisecond cannot overwrite each other's backup.
  auto when = std::chrono::time_point_cast<std::chrono::milliseconds>(clock_.now());
  if (when <= last_backup_) {
    when = std::chrono::time_point_cast<std::chrono::milliseconds>(last_backup_) +
           std::chrono::milliseconds(1);
  }
  // The folder as it stands now, through no link: a link planted there
  // since the file was opened is neither renamed in nor written to (the
  // next open refuses it).
  auto dir_opened = Support::open_folder(folder_);
  if (!dir_opened) return;
  const BackupFolderFd dir{dir_opened.value()};
  std::string backup;
  for (;; when += std::chrono::milliseconds(1)) {
    backup = backup_file_name(name_, when);
    if (!exists_at(dir.fd, backup) && !exists_at(dir.fd, backup + ".gz")) break;
  }
  if (::renameat(dir.fd, name_.c_str(), dir.fd, backup.c_str()) != 0) {
    // Could not move the file aside: keep writing to it rather than lose lines.
    return;
  }
  last_backup_ = when;
  {
    std::lock_guard lock(queue_mutex_);
    pending_.push_back(backup);
  }
  queue_cv_.notify_one();
}

RotatingWriter::Written RotatingWriter::write_owned(const char* data, size_t size, size_t buffered) {
  const EndingSignalsHeld held;
  writing_thread_.store(::gettid(), std::memory_order_relaxed);
  // Set before the claim and cleared after the write: a handler that finds
  // the bytes claimed waits while it is set.
  writing_.store(true, std::memory_order_seq_cst);
  size_t expected = buffered;
  if (!buffered_.compare_exchange_strong(expected, kClaimedByWrite, std::memory_order_acq_rel)) {
    // A signal handler took the buffer first: its bytes are its own.
    writing_.store(false, std::memory_order_release);
    return {0, false};
  }
  // System calls only until writing_ is cleared: the handler of a signal
  // that ended another thread's work (the heap's lock held there, say)
  // waits for this.
  const int error = write_whole_lines(fd_, data, size);
  // Written or not, the bytes leave the buffer (a failure is reported): it
  // stays bounded. The swap fails when a signal handler came meanwhile,
  // which leaves kTakenBySignal.
  expected = kClaimedByWrite;
  (void)buffered_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
  writing_.store(false, std::memory_order_release);
  return {error, true};
}

Support::Status RotatingWriter::write_fd(const char* data, size_t size, size_t buffered) {
  const Written written = write_owned(data, size, buffered);
  if (!written.claimed) return Support::Error::failure(kEndingOnSignal);
  if (written.error == 0) {
    (void)faults_.succeeded();
    return Support::Status::success();
  }
  // The limit goes on from what the file really holds.
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  return Support::Error::failure(errno_text("write", path_, written.error));
}

Support::Status RotatingWriter::flush_locked() {
  size_t pending = buffered_.load(std::memory_order_acquire);
  if (pending == 0 || pending == kTakenBySignal) return Support::Status::success();
  if (fd_ < 0) {
    (void)buffered_.compare_exchange_strong(pending, 0, std::memory_order_acq_rel);
    return Support::Error::failure("write " + path_.native() + ": not open");
  }
  Support::Status status = write_fd(buffer_.get(), pending, pending);
  // Taken by a signal handler before this write could claim them: the
  // handler writes them.
  if (!status && status.error().text == kEndingOnSignal) return Support::Status::success();
  return status;
}

Support::Status RotatingWriter::append_locked(std::string_view data) {
  size_t used = buffered_.load(std::memory_order_acquire);
  if (used != kTakenBySignal && data.size() > kLineBufferBytes - used) {
    if (auto status = flush_locked(); !status) return status;
    used = buffered_.load(std::memory_order_acquire);
  }
  if (used == kTakenBySignal) return Support::Error::failure(kEndingOnSignal);
  if (data.size() > kLineBufferBytes) {
    // The buffer is empty: it was written above.
    auto status = write_fd(data.data(), data.size(), used);
    if (status) size_ += data.size();
    return status;
  }
  std::memcpy(buffer_.get() + used, data.data(), data.size());
  // Published only now that the line is whole: a signal handler never sees
  // part of it.
  if (!buffered_.compare_exchange_strong(used, used + data.size(), std::memory_order_acq_rel)) {
    return Support::Error::failure(kEndingOnSignal);
  }
  size_ += data.size();
  return Support::Status::success();
}

Support::Status RotatingWriter::report(Support::Status status) {
  // Said once per cause, on standard error (the log itself cannot carry
  // it), so the loss is not silent. Lines refused while the process ends
  // on a signal are no fault of the file: nothing is said.
  if (!status && buffered_.load(std::memory_order_acquire) != kTakenBySignal &&
      faults_.failed(status.error().text)) {
    std::fprintf(stderr, "log file unwritable, lines are dropped: %s\n", status.error().text.c_str());
    std::fflush(stderr);
  }
  return status;
}

Support::Status RotatingWriter::write(std::string_view data, std::FILE* echo, bool at_once) {
  std::lock_guard lock(file_mutex_);
  Support::Status status;
  if (fd_ < 0) status = open_file();
  if (status && size_ > 0 && size_ + data.size() > max_bytes_) {
    // The full file gets everything written before this line.
    (void)report(flush_locked());
    rotate();
    if (fd_ < 0) status = open_file();
  }
  if (status) status = append_locked(data);
  if (status && at_once) status = flush_locked();
  // The console is skipped for a line the file did not take.
  if (!report(status)) return status;
  if (echo != nullptr) {
    std::fwrite(data.data(), 1, data.size(), echo);
    if (at_once) {
      std::fflush(echo);
    } else {
      echo_ = echo;
    }
  }
  if (!at_once) wake_flusher();
  return status;
}

Support::Status RotatingWriter::flush() {
  std::lock_guard lock(file_mutex_);
  if (echo_ != nullptr) {
    std::fflush(echo_);
    echo_ = nullptr;
  }
  if (buffered_.load(std::memory_order_acquire) == 0) return Support::Status::success();
  return report(flush_locked());
}

void RotatingWriter::wake_flusher() {
  // Most lines find the flusher already counting down: they only read the
  // flag. It is cleared under the mutex before the pause whose flush takes
  // this line, so a line that sees it set goes out in that flush.
  if (dirty_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(wake_mutex_);
    if (dirty_.load(std::memory_order_relaxed)) return;
    dirty_.store(true, std::memory_order_relaxed);
  }
  wake_cv_.notify_one();
}

void RotatingWriter::flush_loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(wake_mutex_);
      if (!wake_cv_.wait(lock, stop, [&] { return dirty_.load(std::memory_order_relaxed); })) return;
      // Lines written from here on ask for the next round; the ones before
      // go out at the end of this pause, within kFlushEvery.
      dirty_.store(false, std::memory_order_release);
    }
    if (!sleeper_.sleep_for(kFlushEvery, stop)) return;
    (void)flush();
  }
}

void RotatingWriter::write_pending_in_signal_handler() noexcept {
  const size_t pending = buffered_.exchange(kTakenBySignal, std::memory_order_acq_rel);
  if (pending == kClaimedByWrite) {
    // A write under way owns every buffered byte: writing them here too
    // would put them in the file twice. The process must not end in the
    // middle of it either, with a line cut: the write of another thread is
    // waited for (bounded); one of this thread, which this handler
    // interrupted, cannot be (the ending signals are held back from it
    // meanwhile, so only a fault of its own brings it here).
    if (writing_thread_.load(std::memory_order_relaxed) != ::gettid()) {
      const timespec step{0, 1'000'000};
      for (int i = 0; i < kSignalWaitSteps && writing_.load(std::memory_order_acquire); ++i) ::nanosleep(&step, nullptr);
    }
    return;
  }
  if (pending == 0 || pending == kTakenBySignal) return;
  // A fresh descriptor: the writer's own may be closed and its number reused
  // by a rotation on another thread. The folders are walked as open_no_link
  // does, with system calls only.
  int dir = ::open(file_.root.empty() ? "." : file_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : folders_) {
    if (dir < 0) return;
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return;
  // O_NONBLOCK and the check: a FIFO planted at the name would hold the
  // process here for good, with its end on a signal undone.
  const int fd =
      ::openat(dir, name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  ::close(dir);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)write_whole_lines(fd, buffer_.get(), pending);
  ::close(fd);
}

bool RotatingWriter::wait_idle(std::chrono::milliseconds timeout) {
  (void)flush();
  std::unique_lock lock(queue_mutex_);
  return idle_cv_.wait_for(lock, timeout, [&] { return pending_.empty() && !busy_; });
}

void RotatingWriter::compress_loop(std::stop_token stop) {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, stop, [&] { return !pending_.empty(); });
    if (pending_.empty()) {
      if (stop.stop_requested()) return;
      continue;
    }
    const std::string plain = pending_.front();
    pending_.pop_front();
    busy_ = true;
    lock.unlock();
    compress_one(plain);
    prune_backups();
    lock.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
}

void RotatingWriter::compress_one(const std::string& plain) {
  auto dir_opened = Support::open_folder(folder_);
  Support::Status status = dir_opened ? Support::Status() : Support::Status(dir_opened.error());
  if (status) {
    const BackupFolderFd dir{dir_opened.value()};
    if (!exists_at(dir.fd, plain)) return;  // already pruned as too old
    status = gzip_file(folder_, plain, plain + ".gz");
    if (status) {
      ::unlinkat(dir.fd, plain.c_str(), 0);
      return;
    }
  }
  // The plain backup stays, so nothing is lost.
  std::fprintf(stderr, "log backup not compressed: %s\n", status.error().text.c_str());
  std::fflush(stderr);
}

void RotatingWriter::prune_backups() {
  if (max_backups_ <= 0) return;
  const std::string prefix = stem_ + "-";
  constexpr size_t kStampSize = 23;  // 2024-05-06T07-08-09.123
  // stamp -> files carrying it (the plain and the compressed form may coexist)
  std::map<std::string, std::vector<std::string>, std::greater<>> backups;
  auto dir_opened = Support::open_folder(folder_);
  if (!dir_opened) return;
  const BackupFolderFd dir{dir_opened.value()};
  // Listed through a descriptor of its own, so the removals below act in
  // the folder that was walked.
  const int list_fd = ::dup(dir.fd);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() < prefix.size() + kStampSize || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string stamp = name.substr(prefix.size(), kStampSize);
    const std::string_view rest = std::string_view(name).substr(prefix.size() + kStampSize);
    if (!is_backup_stamp(stamp)) continue;
    if (rest != ext_ && rest != ext_ + ".gz") continue;
    backups[stamp].push_back(name);
  }
  ::closedir(listing);
  int kept = 0;
  for (const auto& [stamp, files] : backups) {
    if (++kept <= max_backups_) continue;
    for (const auto& file : files) ::unlinkat(dir.fd, file.c_str(), 0);
  }
}

}  // namespace Logger
