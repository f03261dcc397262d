#pragma once
// One set of model files per shift: the loaded set lies in data/models/, the
// others in data/models/<shift>/. A shift id comes from outside (the
// `Operation` channel); it becomes a folder name only when it is a plain name.

#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "LauncherLog.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

// Longest shift id taken as a folder name.
inline constexpr std::size_t kMaxShiftIdBytes = 64;

// Letters, digits, '_' and '-', 1 to kMaxShiftIdBytes of them.
bool is_plain_shift_id(std::string_view id);

// Moves one file: refused when both paths are the same file; a rename, or
// where that cannot cross file systems, a whole copy (a temporary file
// beside the destination, synced, renamed over it) before the source is
// removed. A failed copy leaves the source in place and no destination file.
Support::Status MoveFile(const std::filesystem::path& source, const std::filesystem::path& destination);

class ShiftModels {
 public:
  ShiftModels(std::filesystem::path models_dir, LauncherLog& log, std::ostream& out);

  std::string requested() const;  // Shift
  std::string loaded() const;     // current_shift

  // One message of the listener. Returns true when the shift changed (the
  // listener then pauses 3 s). Ids that are no plain name are logged and
  // ignored.
  bool on_message(const std::string& payload);

  // checkShiftChange: true (after printing and logging "Shift Changed") when
  // the requested shift differs from the loaded one.
  bool changed();

  // packModels: the regular files of data/models/ into data/models/<loaded>/.
  void pack();
  // unpackModels: the regular files of data/models/<requested>/ into
  // data/models/; logs "Creating new models for shift: <id>" when that
  // folder cannot be listed. The shift placed is the loaded one from then
  // on, whatever is requested meanwhile.
  void unpack();
  // packModels of the stop: files the loaded set, after which nothing
  // moves any more (a shift switch still under way places nothing).
  void pack_at_stop();

  // subscribeShift: receives until `stop`; `receive` waits for the next
  // payload. A receive error is printed and logged, then received again.
  void listen(const std::function<Support::Result<std::string>(std::stop_token)>& receive,
              Support::Sleeper& sleeper, std::stop_token stop);

 private:
  void pack_locked();  // with moves_mutex_ held

  std::filesystem::path models_;
  LauncherLog& log_;
  std::ostream& out_;
  // Held for each pack and unpack whole, so that the stop's filing never
  // runs beside the moves of a shift switch; guards closed_.
  std::mutex moves_mutex_;
  bool closed_ = false;
  mutable std::mutex mutex_;  // guards shift_ and current_
  std::string shift_ = "1";
  std::string current_ = "1";
};

}  // namespace launcher
