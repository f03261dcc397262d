#include "ShiftModels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "Logging_Core/OutsideText.h"
#include "Support_Core/FileWrite.h"

namespace launcher {
namespace fs = std::filesystem;
namespace {

constexpr auto kChangePause = std::chrono::seconds(3);
constexpr std::size_t kLoggedIdBytes = 80;

// "<lead><detail>", e.g. "Couldn't open source file: " and the system's error.
Support::Status failure(std::string_view lead, const std::string& detail) {
  return Support::Error::failure(std::string(lead) + detail);
}

// Across file systems: the copy goes to a temporary file beside the
// destination and is renamed over it only once whole and synced, so a
// failed copy (a full disk) never leaves a part that a later unpack would
// place as a model. The copy keeps the source's mode (a 0600 model stays
// private).
Support::Status copy_then_remove(int source_dir, const Support::UnderRoot& source,
                                 const Support::UnderRoot& destination) {
  if (auto st = Support::copy_whole(source.full(), destination); !st) {
    return failure("Writing to output file failed: ", st.error().text);
  }
  if (::unlinkat(source_dir, source.name().c_str(), 0) != 0) {
    return failure("Failed removing original file: ", std::strerror(errno));
  }
  return {};
}

// Closes a folder descriptor at the end of a scope.
struct ShiftFolderFd {
  int fd;
  ~ShiftFolderFd() { ::close(fd); }
};

Support::UnderRoot below(const Support::UnderRoot& folder, const std::string& name) {
  return {folder.root, folder.below.empty() ? name : folder.below + "/" + name};
}

// The regular files directly in `dir`; false when it cannot be listed.
bool regular_files(const fs::path& dir, std::vector<std::string>& names, std::string& error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) names.push_back(it->path().filename().string());
  }
  return true;
}

}  // namespace

bool is_plain_shift_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxShiftIdBytes) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Support::Status MoveFile(const Support::UnderRoot& source, const Support::UnderRoot& destination) {
  // Both folders reached through no link, and the move made between the
  // two descriptors: a link planted at a folder on either way is refused.
  auto from_opened = Support::open_folder(source.parent());
  if (!from_opened) return failure("Couldn't open source file: ", from_opened.error().text);
  const ShiftFolderFd from{from_opened.value()};
  auto to_opened = Support::open_folder(destination.parent());
  if (!to_opened) return failure("Couldn't open dest file: ", to_opened.error().text);
  const ShiftFolderFd to{to_opened.value()};
  const std::string source_name = source.name();
  const std::string destination_name = destination.name();
  struct stat s {}, d {};
  if (::fstatat(from.fd, source_name.c_str(), &s, 0) != 0) {
    return failure("Couldn't open source file: ", std::strerror(errno));
  }
  if (::fstatat(to.fd, destination_name.c_str(), &d, 0) == 0 && s.st_dev == d.st_dev && s.st_ino == d.st_ino) {
    return failure("refusing to move a file onto itself: ", source.full());
  }
  if (::renameat(from.fd, source_name.c_str(), to.fd, destination_name.c_str()) == 0) return {};
  if (errno != EXDEV) return failure("Couldn't open dest file: ", std::strerror(errno));
  return copy_then_remove(from.fd, source, destination);
}

ShiftModels::ShiftModels(fs::path models_dir, LauncherLog& log, std::ostream& out, const Support::Clock& clock)
    : models_(std::move(models_dir)),
      models_root_(Support::in_working_root(models_.string())),
      log_(log),
      out_(out),
      clock_(clock) {}

void ShiftModels::throttled(LineBudget& budget, const std::string& text, const std::string& level) {
  const auto now = clock_.steady_now();
  if (!budget.start || now - *budget.start >= std::chrono::minutes(1)) {
    budget.start = now;
    budget.written = 0;
  }
  if (budget.written >= kRepeatedLinesPerMinute) {
    ++budget.held_back;
    return;
  }
  ++budget.written;
  std::string line = text;
  if (budget.held_back > 0) line += " (" + std::to_string(budget.held_back) + " more since the last such line)";
  budget.held_back = 0;
  log_.ilog(line, level);
}

std::string ShiftModels::requested() const {
  std::lock_guard lock(mutex_);
  return shift_;
}

std::string ShiftModels::loaded() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool ShiftModels::on_message(const std::string& payload) {
  if (!is_plain_shift_id(payload)) {
    std::string shown = Logger::outside_text(std::string_view(payload).substr(0, kLoggedIdBytes));
    if (payload.size() > kLoggedIdBytes) shown += "...";
    std::lock_guard lock(mutex_);
    throttled(ignored_lines_, "Shift id ignored (not a plain name): \"" + shown + "\"", "Error");
    return false;
  }
  std::lock_guard lock(mutex_);
  if (payload == shift_) {
    throttled(same_lines_, "Same Shift: " + shift_, "Info");
    return false;
  }
  shift_ = payload;
  log_.ilog("Shift Mode Changing: " + shift_, "Info");
  return true;
}

bool ShiftModels::changed() {
  {
    std::lock_guard lock(mutex_);
    if (shift_ == current_) return false;
    // Each switch stops every program (and a new shift trains): ids sent
    // without end must not keep the agent switching.
    const auto now = clock_.steady_now();
    while (!switches_.empty() && now - switches_.front() >= kSwitchWindow) switches_.pop_front();
    if (static_cast<int>(switches_.size()) >= kSwitchesPerWindow) {
      if (held_logged_ != shift_) {
        held_logged_ = shift_;
        // The switch is made once the oldest one counted leaves the window
        // (whole minutes, rounded up: never sooner than said).
        const auto left = kSwitchWindow - (now - switches_.front());
        const auto minutes = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::minutes>(left).count());
        const std::string line = "Shift " + shift_ + " waits: " + std::to_string(kSwitchesPerWindow) +
                                 " switches in the last " + std::to_string(kSwitchWindow.count()) +
                                 " min; it is made in about " + std::to_string(minutes) + " min";
        log_.ilog(line, "Info");
        out_ << "[*] " << line << std::endl;
      }
      return false;
    }
    switches_.push_back(now);
    held_logged_.clear();
  }
  log_.ilog("Shift Changed", "Info");
  out_ << "Shift Changed" << std::endl;
  return true;
}

void ShiftModels::pack() {
  std::lock_guard moving(moves_mutex_);
  if (!closed_) pack_locked();
}

void ShiftModels::pack_at_stop() {
  std::lock_guard moving(moves_mutex_);
  if (!closed_) pack_locked();
  closed_ = true;
}

void ShiftModels::pack_locked() {
  const std::string shift = loaded();
  std::vector<std::string> names;
  std::string error;
  if (!regular_files(models_, names, error)) {
    out_ << error << std::endl;
    return;
  }
  (void)Support::make_folders(below(models_root_, shift));
  for (const auto& name : names) {
    (void)MoveFile(below(models_root_, name), below(models_root_, shift + "/" + name));
  }
}

void ShiftModels::unpack() {
  std::lock_guard moving(moves_mutex_);
  if (closed_) return;
  const std::string shift = requested();
  std::vector<std::string> names;
  std::string error;
  if (!regular_files(models_ / shift, names, error)) {
    log_.ilog("Creating new models for shift: " + shift, "Info");
  } else {
    for (const auto& name : names) {
      (void)MoveFile(below(models_root_, shift + "/" + name), below(models_root_, name));
    }
  }
  // From here on data/models/ holds this shift's set (or what its training
  // writes): a stop files it under this shift, and an id that came during
  // the switch is a change still to make.
  std::lock_guard lock(mutex_);
  current_ = shift;
}

std::optional<std::string> ShiftModels::latest_pending(
    const std::function<Support::Result<std::string>()>& pending) {
  std::optional<std::string> latest;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < kMaxIdsPerPause; ++i) {
    auto next = pending();
    // None left, or a failed receive: what failed is the next receive's to tell.
    if (!next) break;
    if (!is_plain_shift_id(next.value())) {
      (void)on_message(next.value());  // its (throttled) line
      continue;
    }
    latest = std::move(next.value());
    ++taken;
  }
  if (taken > 1) {
    log_.ilog(std::to_string(taken) + " shift ids came during the change; the latest is taken: " + *latest, "Info");
  }
  return latest;
}

void ShiftModels::listen(const std::function<Support::Result<std::string>(std::stop_token)>& receive,
                         Support::Sleeper& sleeper, std::stop_token stop,
                         const std::function<Support::Result<std::string>()>& pending,
                         const std::function<Support::Status()>& reopen) {
  // An outage is said when it begins and when it ends, not at every try:
  // tried once a second, it filled the console with the same raw line.
  bool lost = false;
  auto back = [&] {
    lost = false;
    out_ << "[*] " << kShiftListenerBack << std::endl;
    log_.ilog(kShiftListenerBack, "Info");
  };
  while (!stop.stop_requested()) {
    if (lost && reopen) {
      if (!reopen()) {
        if (stop.stop_requested()) return;
        sleeper.sleep_for(std::chrono::seconds(1), stop);
        continue;
      }
      back();
    }
    auto message = receive(stop);
    if (stop.stop_requested()) return;
    if (!message) {
      if (!lost) {
        lost = true;
        const std::string text = std::string(kShiftListenerLost) + ": " + Logger::outside_text(message.error().text) +
                                 "; it tries again every second";
        out_ << "[!] " << text << std::endl;
        log_.ilog(text, "Error");
      }
      // A receive that fails at once (server gone) must not spin.
      sleeper.sleep_for(std::chrono::seconds(1), stop);
      continue;
    }
    if (lost) back();
    bool changing = on_message(message.value());
    while (changing) {
      if (!sleeper.sleep_for(kChangePause, stop)) return;
      if (!pending) break;
      // Of the ids that came meanwhile only the latest counts; taken one
      // by one in their order, each with its pause, a few seconds of them
      // kept the agent switching for hours.
      auto latest = latest_pending(pending);
      changing = latest && on_message(*latest);
    }
  }
}

}  // namespace launcher
