#pragma once
// Whether the agent's folders can be written. A full or read-only data/
// leaves every program running without a log line or a record: the
// launcher says so on the console at start and when it happens later.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace launcher {

// How often the folders are looked at while the agent runs.
inline constexpr std::chrono::seconds kStorageCheckPeriod{30};

// Whether a new file can be written in `dir`: a probe file of its own name
// is made there (exclusively, never through a link), one line written to
// it, and removed. The error is the system's reason, e.g. "No space left on
// device".
Support::Status probe_writable(const std::filesystem::path& dir);

// Tells on the console when a folder cannot be written, once per cause,
// and when it can again.
class StorageWatch {
 public:
  using Probe = std::function<Support::Status(const std::filesystem::path&)>;
  // `say` gets one console line per change.
  StorageWatch(std::vector<std::filesystem::path> dirs, std::function<void(const std::string&)> say,
               Probe probe = probe_writable);

  // One look at every folder. A folder that cannot be written is told when
  // it first fails and when the cause changes; one that can again after
  // that is told once. True when every folder can be written.
  bool check();

  // check() every kStorageCheckPeriod until `stop`.
  void run(Support::Sleeper& sleeper, std::stop_token stop);

 private:
  struct Folder {
    std::filesystem::path dir;
    std::string cause;  // the last cause told; empty while it can be written
  };
  std::vector<Folder> folders_;
  std::function<void(const std::string&)> say_;
  Probe probe_;
};

}  // namespace launcher
