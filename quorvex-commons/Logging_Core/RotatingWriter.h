#pragma once
// A log file that rotates by size. A write that would take the file past the
// limit first moves the file aside to <stem>-<local stamp><ext> in the same
// directory (stem and ext split at the last "." of the base name; a name
// without a point has an empty ext), then carries on in a fresh file under
// the original name. The folder and every name in it are reached through
// no link, from the agent root down (Support::UnderRoot): a link planted at
// the log's name, its folder or a folder above it up to the root is
// refused, by the writes, the rotation, the compression and the pruning
// alike. A background task compresses each moved-aside file to
// the same name plus ".gz", removes the plain copy, and keeps only the newest
// `max_backups` backups, ordered by the stamp in their names.
//
// Written bytes wait in a buffer of kLineBufferBytes and reach the file
// (and their echo the console) together: at the latest kFlushEvery after they were written (a small
// flusher task, idle while nothing waits), at once for a write that asks for it, before a rotation,
// when the buffer is full, at flush() and at destruction. The rotation points
// and the backups' contents are the same as with unbuffered writes: the limit
// counts the buffered bytes too.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Support_Core/Clock.h"
#include "Support_Core/FileFaults.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/Result.h"

namespace Logger {

// Longest time written bytes stay in memory before the flusher writes them.
inline constexpr std::chrono::milliseconds kFlushEvery{100};
// Size of the line buffer of one file; a write that does not fit writes the
// buffer first.
inline constexpr std::size_t kLineBufferBytes = 64 * 1024;

// The name a file with base name `base_name` gets when moved aside at `when`:
// "quorvex_Featrix.txt" -> "quorvex_Featrix-2024-05-06T07-08-09.123.txt".
std::string backup_file_name(std::string_view base_name, std::chrono::system_clock::time_point when);

class RotatingWriter {
 public:
  // `path` relative: below the working directory, which is the agent root
  // (made absolute now, so a later change of the working directory does
  // not move the log); absolute: its folder is taken as the root. `max_size_mb` <= 0 means 100 MB; `max_backups`
  // <= 0 keeps every backup. Nothing is opened until the first write.
  // `sleeper` paces the flusher (kFlushEvery between flushes).
  RotatingWriter(std::filesystem::path path, int max_size_mb, int max_backups,
                 const Support::Clock& clock = Support::system_clock(),
                 Support::Sleeper& sleeper = Support::real_sleeper());
  // Writes what is buffered, closes the file and finishes every pending
  // compression.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` whole to the buffer (creating the directory and the file
  // when missing, rotating first when `data` would pass the limit; data
  // larger than the limit goes whole into a fresh file). With `at_once` the
  // buffer, `data` included, is written to the file before the return. Only
  // when that worked and `echo` is set, `data` is also written to `echo`
  // under the same lock, so the console shows lines in file order; `echo` is
  // flushed with the file's buffer (at once with `at_once`). Other writers
  // of the same stream (std::cout shares stdout's buffer) keep their place.
  // A failure to write the buffer later drops the buffered bytes; a line
  // such a write cut (a full disk) is taken off the file again, so every
  // line in the file stays whole once there is room again. Standard
  // error says "log file unwritable, lines are dropped: <error>" once per
  // cause (at most Support::kMaxFileFaultCauses of them), however many
  // lines are lost; once bytes reach the file again, the next failure is
  // told anew. The writer goes on either way.
  Support::Status write(std::string_view data, std::FILE* echo = nullptr, bool at_once = false);

  // Writes the buffer to the file and flushes the echo stream now.
  Support::Status flush();

  // For a handler of a fatal signal: appends the buffered lines to the file
  // with system calls only, and takes no lock, so it is async-signal-safe.
  // Only whole lines go out (a line being added meanwhile is left out), and
  // each once: lines a write on another thread is taking to the file at
  // that moment are left to it, and that write is waited for (at most about
  // a second), so the process does not end in its middle. A FIFO or other
  // special file at the log's name is not written to. Later writes to this
  // object are refused, and the refusal is no fault to tell: the process is
  // ending.
  void write_pending_in_signal_handler() noexcept;

  // Writes the buffer to the file, then waits until every moved-aside file
  // is compressed and the backups are pruned, at most `timeout`. Returns
  // false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  const std::filesystem::path& path() const { return path_; }

 private:
  // How a write as the owner of the buffered bytes went: `claimed` false
  // when a signal handler had taken them first (nothing was written);
  // else `error` is the errno of a failed write, 0 when all went out.
  struct Written {
    int error = 0;
    bool claimed = false;
  };
  Support::Status open_file();
  // Writes `size` bytes at `data` (the buffer's, or a line too long for it)
  // to the file, having first claimed the `buffered` bytes of the buffer
  // from a signal handler: async-signal-safe calls only, with the ending
  // signals held back from this thread.
  Written write_owned(const char* data, size_t size, size_t buffered);
  // write_owned, its outcome as a status; the limit follows the file after
  // a failure.
  Support::Status write_fd(const char* data, size_t size, size_t buffered);
  Support::Status append_locked(std::string_view data);
  Support::Status flush_locked();
  Support::Status report(Support::Status status);
  // Marks the buffer as waiting for the flusher and wakes it when idle.
  void wake_flusher();
  void flush_loop(std::stop_token stop);
  void rotate();
  void compress_loop(std::stop_token stop);
  void compress_one(const std::string& plain);
  void prune_backups();

  const Support::UnderRoot file_;
  const Support::UnderRoot folder_;
  const std::filesystem::path path_;  // file_ in full
  const std::string name_;            // the file's base name
  // The folders from the root down, for the signal handler's walk.
  const std::vector<std::string> folders_;
  const std::string stem_;  // base name before the last "."
  const std::string ext_;   // from the last "." on, or empty
  const std::uint64_t max_bytes_;
  const int max_backups_;
  const Support::Clock& clock_;
  Support::Sleeper& sleeper_;

  std::mutex file_mutex_;  // guards the fields below and the order of written bytes
  int fd_ = -1;
  std::uint64_t size_ = 0;  // of the file with the buffered bytes
  // Never reallocated, so a signal handler may read it. The count of whole
  // lines in it is only ever moved by compare-and-swap (under file_mutex_)
  // or taken whole by the signal handler, which leaves kTakenBySignal. A
  // write to the file claims the bytes first (kClaimedByWrite, under
  // file_mutex_, while writing_ is set): the handler then writes none of
  // them, and waits for that write instead. So each byte goes out once.
  const std::unique_ptr<char[]> buffer_;
  std::atomic<size_t> buffered_{0};
  static constexpr size_t kTakenBySignal = static_cast<size_t>(-1);
  static constexpr size_t kClaimedByWrite = static_cast<size_t>(-2);
  std::atomic<bool> writing_{false};
  std::atomic<pid_t> writing_thread_{0};  // the thread of the last claimed write
  std::chrono::system_clock::time_point last_backup_{};
  // The causes told on stderr since bytes last reached the file. Only a
  // write to the file clears them: a line taken into the buffer says
  // nothing about the file.
  Support::FileFaults faults_;
  std::FILE* echo_ = nullptr;  // holds echoed bytes not yet flushed

  // The flusher sleeps on wake_cv_ while nothing waits to be written, so an
  // idle log costs no wake-ups; the first write after a flush wakes it.
  // dirty_ is set and cleared under wake_mutex_; a writer that finds it set
  // reads it alone and leaves the mutex be.
  std::mutex wake_mutex_;
  std::condition_variable_any wake_cv_;
  std::atomic<bool> dirty_{false};

  std::mutex queue_mutex_;  // guards pending_ and busy_
  std::condition_variable_any queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::string> pending_;  // base names of moved-aside files
  bool busy_ = false;

  std::jthread compressor_;  // last: start when the rest is ready, joined first
  std::jthread flusher_;
};

}  // namespace Logger
