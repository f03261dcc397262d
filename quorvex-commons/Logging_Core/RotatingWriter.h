#pragma once
// A log file that rotates by size. A write that would take the file past the
// limit first moves the file aside to <stem>-<local stamp><ext> in the same
// directory (stem and ext split at the last "." of the base name; a name
// without a point has an empty ext), then carries on in a fresh file under
// the original name. A background task compresses each moved-aside file to
// the same name plus ".gz", removes the plain copy, and keeps only the newest
// `max_backups` backups, ordered by the stamp in their names.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Logger {

// The name a file with base name `base_name` gets when moved aside at `when`:
// "quorvex_Featrix.txt" -> "quorvex_Featrix-2024-05-06T07-08-09.123.txt".
std::string backup_file_name(std::string_view base_name, std::chrono::system_clock::time_point when);

class RotatingWriter {
 public:
  // `path` is made absolute now, so a later change of the working directory
  // does not move the log. `max_size_mb` <= 0 means 100 MB; `max_backups`
  // <= 0 keeps every backup. Nothing is opened until the first write.
  RotatingWriter(std::filesystem::path path, int max_size_mb, int max_backups,
                 const Support::Clock& clock = Support::system_clock());
  // Closes the file and finishes every pending compression.
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data` whole (creating the directory and the file when missing,
  // rotating first when `data` would pass the limit; data larger than the
  // limit goes whole into a fresh file). Only when that worked and `echo` is
  // set, `data` is also written to `echo` and flushed, under the same lock,
  // so the console shows lines in file order.
  Support::Status write(std::string_view data, std::FILE* echo = nullptr);

  // Waits until every moved-aside file is compressed and the backups are
  // pruned, at most `timeout`. Returns false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  const std::filesystem::path& path() const { return path_; }

 private:
  Support::Status open_file();
  void rotate();
  void compress_loop(std::stop_token stop);
  void compress_one(const std::filesystem::path& plain);
  void prune_backups();

  const std::filesystem::path path_;
  const std::string stem_;  // base name before the last "."
  const std::string ext_;   // from the last "." on, or empty
  const std::uint64_t max_bytes_;
  const int max_backups_;
  const Support::Clock& clock_;

  std::mutex file_mutex_;  // guards the fields below and the order of written bytes
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::chrono::system_clock::time_point last_backup_{};
  bool failing_ = false;  // the last write failed (a notice went to stderr)

  std::mutex queue_mutex_;  // guards pending_ and busy_
  std::condition_variable_any queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::filesystem::path> pending_;
  bool busy_ = false;

  std::jthread compressor_;  // last: starts when the rest is ready, joined first
};

}  // namespace Logger
