#pragma once
// One set of model files per shift: the loaded set lies in data/models/, the
// others in data/models/<shift>/. A shift id comes from outside (the
// `Operation` channel); it becomes a folder name only when it is a plain name.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "LauncherLog.h"
#include "Support_Core/Clock.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/Result.h"

namespace launcher {

// Longest shift id taken as a folder name.
inline constexpr std::size_t kMaxShiftIdBytes = 64;

// Every switch stops all programs: at most kSwitchesPerWindow of them within
// kSwitchWindow. A change requested beyond that waits for the window.
inline constexpr int kSwitchesPerWindow = 3;
inline constexpr std::chrono::minutes kSwitchWindow{10};
// Lines that outside input repeats at will (a flood of the same or of bad
// ids): at most this many of each kind a minute; the next one written
// counts those held back.
inline constexpr int kRepeatedLinesPerMinute = 10;
// Most ids taken in one go from those that arrived during a change's pause
// (of which only the latest counts); the rest wait for the next go.
inline constexpr std::size_t kMaxIdsPerPause = 100000;

// The shift listener's lines of a bus outage, on the console and in the log.
inline constexpr const char* kShiftListenerLost = "The launcher's shift listener lost the bus";
inline constexpr const char* kShiftListenerBack = "The launcher's shift listener has the bus again";

// Letters, digits, '_' and '-', 1 to kMaxShiftIdBytes of them.
bool is_plain_shift_id(std::string_view id);

// Moves one file: refused when both paths are the same file; a rename, or
// where that cannot cross file systems, a whole copy (a temporary file
// beside the destination, synced, renamed over it) before the source is
// removed. A failed copy leaves the source in place and no destination file.
// Neither file's folder is reached through a link (Support::open_folder).
Support::Status MoveFile(const Support::UnderRoot& source, const Support::UnderRoot& destination);

class ShiftModels {
 public:
  // `clock` (steady time) paces the switches and the repeated log lines.
  ShiftModels(std::filesystem::path models_dir, LauncherLog& log, std::ostream& out,
              const Support::Clock& clock = Support::system_clock());

  std::string requested() const;  // Shift
  std::string loaded() const;     // current_shift

  // One message of the listener. Returns true when the shift changed (the
  // listener then pauses 3 s). Ids that are no plain name are logged and
  // ignored. The "Same Shift" and ignored-id lines are throttled: a flood
  // of them writes one line a minute, with the count held back.
  bool on_message(const std::string& payload);

  // checkShiftChange: true (after printing and logging "Shift Changed") when
  // the requested shift differs from the loaded one and fewer than
  // kSwitchesPerWindow switches were made in the last kSwitchWindow. A
  // change held back is said once per id, on the console and in the log,
  // with the minutes until it is made.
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
  // payload. A failed receive (the bus gone) is said once, on the console
  // and in the log ("[!] The launcher's shift listener lost the bus: <why>;
  // it tries again every second"), and tried again each second; its end
  // is said once too ("[*] The launcher's shift listener has the bus
  // again"): as soon as `reopen` (connect and subscribe again) succeeds,
  // or without it at the next message received.
  // After a change and its pause, the ids that arrived meanwhile are taken
  // through `pending` (one that has already come, or an error when none
  // has; up to kMaxIdsPerPause of them) and only the latest counts: a flood
  // of ids makes one change per pause, not one per id. Without `pending`
  // the next id is simply received.
  void listen(const std::function<Support::Result<std::string>(std::stop_token)>& receive,
              Support::Sleeper& sleeper, std::stop_token stop,
              const std::function<Support::Result<std::string>()>& pending = {},
              const std::function<Support::Status()>& reopen = {});

 private:
  void pack_locked();  // with moves_mutex_ held
  // Lines of one kind within the minute that began at `start`.
  struct LineBudget {
    std::optional<std::chrono::steady_clock::time_point> start;
    int written = 0;
    std::uint64_t held_back = 0;
  };
  // Writes the line when its kind's budget allows (guarded by mutex_).
  void throttled(LineBudget& budget, const std::string& text, const std::string& level);
  // The ids that came during a change's pause: the latest plain one, if any.
  std::optional<std::string> latest_pending(const std::function<Support::Result<std::string>()>& pending);

  std::filesystem::path models_;
  const Support::UnderRoot models_root_;  // models_, its folders below the agent root reached through no link
  LauncherLog& log_;
  std::ostream& out_;
  // Held for each pack and unpack whole, so that the stop's filing never
  // runs beside the moves of a shift switch; guards closed_.
  std::mutex moves_mutex_;
  bool closed_ = false;
  mutable std::mutex mutex_;  // guards shift_, current_ and the fields below
  std::string shift_ = "1";
  std::string current_ = "1";
  const Support::Clock& clock_;
  // The times of the switches within the window, and the id whose wait
  // for the window was logged.
  std::deque<std::chrono::steady_clock::time_point> switches_;
  std::string held_logged_;
  LineBudget same_lines_;
  LineBudget ignored_lines_;
};

}  // namespace launcher
