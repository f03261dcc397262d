#pragma once
// The child table: program path -> the child started under it. One entry per
// path: a new start under the same path replaces the entry, and the earlier
// process, if still alive, is no longer watched or reported but is still
// killed by the stop, so a restart of a live program cannot outlive the agent.
// Once closed by the stop sequence, nothing more can be added: a child that
// is started while the stop runs is killed at once instead of being left behind.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Support_Core/Result.h"

namespace launcher {

class ChildTable {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<ChildProcess>>;

  // Runs `start` under the table's lock and records its child under `path`.
  // Fails without calling `start` once the table is closed.
  Support::Result<std::shared_ptr<ChildProcess>> start_and_record(
      const std::string& path,
      const std::function<Support::Result<std::shared_ptr<ChildProcess>>()>& start);

  // Removes `path`; true when it was there.
  bool erase(const std::string& path);
  // Empties the table (the children are not touched).
  void clear();
  bool contains(const std::string& path) const;
  std::size_t size() const;

  // A copy of the entries, sorted by path, for sweeping without the lock.
  std::vector<Entry> snapshot() const;
  // Path -> pid, sorted by path.
  std::map<std::string, pid_t> pids() const;

  // Closes the table and sends SIGKILL to every child in it and to every
  // replaced child still alive (those already collected are skipped).
  // Returns the failures as "pid: error" texts.
  std::vector<std::string> close_and_kill();
  // The same kills, with the table left open (a shift switch starts anew).
  std::vector<std::string> kill_all();
  bool closed() const;

 private:
  std::vector<std::string> kill_locked();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChildProcess>> entries_;
  // Children whose entry a later start replaced while they were alive.
  std::vector<std::shared_ptr<ChildProcess>> replaced_;
  bool closed_ = false;
};

// {"messageType":"<type>","payload":{"<path>":<pid>,...}} (compact, paths in byte order).
Support::Result<std::string> status_message(const std::string& type,
                                            const std::map<std::string, pid_t>& table);

}  // namespace launcher
