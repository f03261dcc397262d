/*
 * Builds a throwaway program tree whose lib/ holds generated shell scripts, and later reads back
 * what those scripts noted about their own starts. A stub writes its arguments and environment to
 * files named by its pid and then adds a line to records/order; starts() walks that file and joins
 * the pieces by pid. The redis scripts append to records/redis-args instead, which redis_runs()
 * splits again.
 */
#include "support/AgentRoot.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/ProgramRunner.h"

namespace TestSupport {
namespace fs = std::filesystem;
namespace {

// A closing NUL adds no empty entry at the end, but an empty entry in between is kept: "a\0\0b\0"
// gives "a", "" and "b".
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A missing file gives an empty string, not an error; the readers below rely on that when nothing
// has run yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Within single quotes the shell expands nothing, so only the quote itself needs care: close, add
// an escaped quote, open again. it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void write_script(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

AgentRoot::AgentRoot() : dir_(std::make_unique<TempDir>("qvx-agent-root")) {
  for (const char* d : {"bin", "lib", "config", "data/logs", "records"}) {
    fs::create_directories(root() / d);
  }
}

// Runs before dir_ is destroyed, so the pid files can still be read.
AgentRoot::~AgentRoot() { stop_redis(); }

void AgentRoot::install_launcher(const fs::path& binary) {
  fs::copy_file(binary, root() / "bin/launcher", fs::copy_options::overwrite_existing);
}

void AgentRoot::add_stub(const std::string& name, StubBehaviour behaviour) {
  std::string records = (root() / "records").string();
  std::string s = "#!/bin/sh\n";
  s += "rec=" + shell_quote(records) + "/$$\n";
  // Arguments and environment first, the order line last: once the order
  // line is there, the record is complete.
  s += "if [ $# -gt 0 ]; then printf '%s\\0' \"$@\" > \"$rec.args\"; else : > \"$rec.args\"; fi\n";
  s += "env -0 > \"$rec.env\"\n";
  s += "printf '%s %s\\n' \"$0\" \"$$\" >> " + shell_quote(records + "/order") + "\n";
  if (!behaviour.stderr_text.empty()) s += "printf '%s' " + shell_quote(behaviour.stderr_text) + " >&2\n";
  if (behaviour.train_exit_code >= 0) {
    // The train commands go in unquoted, as shell code; the exit after them keeps such a run from
    // the stdout text and the ordinary ending.
    s += "if [ \"$1\" = -train ]; then\n" + behaviour.train_shell + "\nexit " +
         std::to_string(behaviour.train_exit_code) + "\nfi\n";
  }
  if (!behaviour.stdout_text.empty()) s += "printf '%s' " + shell_quote(behaviour.stdout_text) + "\n";
  // exec puts sleep in the shell's place under the same pid, so the recorded pid stays that of the
  // living stub and a signal reaches it directly.
  if (behaviour.exit_code >= 0) s += "exit " + std::to_string(behaviour.exit_code) + "\n";
  else s += "exec sleep 600\n";
  write_script(root() / "lib" / name, s);
}

void AgentRoot::add_redis_wrapper() {
  std::string s = "#!/bin/sh\n";
  s += "printf '%s\\0' \"$@\" >> " + shell_quote((root() / "records/redis-args").string()) + "\n";
  s += "printf '\\n' >> " + shell_quote((root() / "records/redis-args").string()) + "\n";
  // The fixture's options follow the caller's, so that they apply where both set the same one.
  // exec keeps the pid: the process started as the wrapper becomes the server.
  s += "exec /usr/bin/redis-server \"$@\" --save '' --appendonly no --pidfile " +
       shell_quote((root() / "records/redis.pid").string()) + "\n";
  write_script(root() / "lib/redis/src/redis-server", s);
  // Comes after write_script, which makes the folder. create_symlink throws if the link exists, so
  // a root takes one of the three redis variants, once.
  fs::create_symlink("/usr/bin/redis-cli", root() / "lib/redis/src/redis-cli");
}

void AgentRoot::add_redis_links() {
  fs::create_directories(root() / "lib/redis/src");
  fs::create_symlink("/usr/bin/redis-server", root() / "lib/redis/src/redis-server");
  fs::create_symlink("/usr/bin/redis-cli", root() / "lib/redis/src/redis-cli");
}

void AgentRoot::add_silent_redis_stub() {
  std::string s = "#!/bin/sh\n";
  s += "printf '%s\\0' \"$@\" >> " + shell_quote((root() / "records/redis-args").string()) + "\n";
  s += "printf '\\n' >> " + shell_quote((root() / "records/redis-args").string()) + "\n";
  s += "exit 0\n";
  write_script(root() / "lib/redis/src/redis-server", s);
  fs::create_symlink("/usr/bin/redis-cli", root() / "lib/redis/src/redis-cli");
}

void AgentRoot::write(const std::string& relative, const std::string& content) const {
  dir_->write(relative, content);
}

std::string AgentRoot::read(const std::string& relative) const { return dir_->read(relative); }

std::vector<StubStart> AgentRoot::starts() const {
  std::vector<StubStart> out;
  std::istringstream order(read_file(root() / "records/order"));
  std::string line;
  while (std::getline(order, line)) {
    // The last blank, since the path may hold blanks and the pid cannot.
    auto blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    StubStart s;
    s.path = line.substr(0, blank);
    s.pid = static_cast<pid_t>(std::stol(line.substr(blank + 1)));
    auto rec = root() / "records" / std::to_string(s.pid);
    std::string args = read_file(rec.string() + ".args");
    s.args = split_nul(args);
    for (const auto& entry : split_nul(read_file(rec.string() + ".env"))) {
      // The first '=' ends the name; "A=b=c" gives A the value "b=c".
      auto eq = entry.find('=');
      if (eq != std::string::npos) s.env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<StubStart> AgentRoot::starts_of(const std::string& path) const {
  std::vector<StubStart> out;
  for (auto& s : starts()) {
    if (s.path == path) out.push_back(s);
  }
  return out;
}

std::vector<std::vector<std::string>> AgentRoot::redis_runs() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(read_file(root() / "records/redis-args"));
  std::string line;
  // One line per run, so the arguments must hold no newline. A run without arguments shows as one
  // empty string, because printf still applies its format once.
  while (std::getline(in, line)) {
    auto args = split_nul(line);
    out.push_back(args);
  }
  return out;
}

std::string AgentRoot::launcher_log() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root() / "data/logs", ec)) {
    if (e.path().filename().string().rfind("quorvex-main-", 0) == 0) files.push_back(e.path());
  }
  // Directory order is unspecified; sorting by name fixes the order of the joined text.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) out += read_file(f);
  return out;
}

void AgentRoot::stop_redis() {
  // The wrapper's pid file, or the one the launcher gives the server.
  for (const char* file : {"records/redis.pid", "data/redis-server.pid"}) {
    std::string text = read_file(root() / file);
    if (text.empty()) continue;
    pid_t pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    // Text that is no number reads as 0, and kill() with 0 or a negative pid would signal whole
    // groups of processes.
    if (pid <= 1) continue;
    // Only a redis-server: the file outlives a server killed hard, and its
    // pid may belong to someone else by now.
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    // A prefix test, because comm ends in a newline; for a process already gone the text is empty
    // and the file is skipped.
    if (comm.rfind("redis-server", 0) != 0) continue;
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
    wait_for([&] { return process_gone(pid); }, std::chrono::seconds(10));
  }
}

}  // namespace TestSupport
