/*
 * Keeps the started children by program path and kills them on request, with one mutex over the
 * map, the replaced children and the closed flag. A start holds that mutex throughout, so a
 * concurrent close either refuses it or finds its child recorded. The start callback must
 * therefore not call back into the table.
 */
#include "ChildTable.h"

#include <signal.h>

#include "Support_Core/JsonWriter.h"

namespace launcher {

Support::Result<std::shared_ptr<ChildProcess>> ChildTable::start_and_record(
    const std::string& path,
    const std::function<Support::Result<std::shared_ptr<ChildProcess>>()>& start) {
  std::lock_guard lock(mutex_);
  if (closed_) return Support::Error::failure("the agent is stopping");
  auto child = start();
  // A failed start changes nothing, so an earlier entry under the path stays.
  if (child) {
    std::erase_if(replaced_, [](const auto& c) { return c->exited(); });
    auto& slot = entries_[path];
    // If lib/Cognira is started twice and the first is still alive, the first moves to replaced_
    // and the map holds the second.
    if (slot && !slot->exited()) replaced_.push_back(slot);
    slot = child.value();
  }
  return child;
}

bool ChildTable::erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  return entries_.erase(path) > 0;
}

void ChildTable::clear() {
  std::lock_guard lock(mutex_);
  // replaced_ is kept, so a later kill still reaches the children in it.
  entries_.clear();
}

bool ChildTable::contains(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return entries_.count(path) > 0;
}

std::size_t ChildTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<ChildTable::Entry> ChildTable::snapshot() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::map<std::string, pid_t> ChildTable::pids() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, pid_t> out;
  for (const auto& [path, child] : entries_) out[path] = child->pid();
  return out;
}

std::vector<std::string> ChildTable::close_and_kill() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return kill_locked();
}

std::vector<std::string> ChildTable::kill_all() {
  std::lock_guard lock(mutex_);
  return kill_locked();
}

// The caller holds mutex_, which is not recursive.
std::vector<std::string> ChildTable::kill_locked() {
  std::vector<std::string> failures;
  for (const auto& [path, child] : entries_) {
    auto st = child->signal(SIGKILL);
    if (!st) failures.push_back(std::to_string(child->pid()) + ": " + st.error().text);
  }
  for (const auto& child : replaced_) {
    if (child->exited()) continue;
    auto st = child->signal(SIGKILL);
    // The waiter may collect the child between the check above and the signal; that is not counted
    // as a failure.
    if (!st && !child->exited()) {
      failures.push_back(std::to_string(child->pid()) + ": " + st.error().text);
    }
  }
  return failures;
}

bool ChildTable::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Support::Result<std::string> status_message(const std::string& type,
                                            const std::map<std::string, pid_t>& table) {
  Support::JsonWriter w;
  w.begin_object().key("messageType").string(type).key("payload").begin_object();
  for (const auto& [path, pid] : table) w.key(path).integer(pid);
  w.end_object().end_object();
  return w.finish();
}

}  // namespace launcher
