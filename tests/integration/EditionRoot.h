#pragma once
// An agent root laid out as scripts/run installs it for the security and
// vision editions, for the tests that run those use cases end to end: the
// edition's launcher as bin/launcher, this build's programs in lib/ (under
// the edition's names too, as links), the stand-ins of the outside
// programs, the sample's files, a local Redis on the port the launcher asks
// for. Under user-mode emulation each program is a shell wrapper that runs
// the build's binary through the emulator.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/AgentRoot.h"
#include "support/Process.h"

namespace EditionTest {

namespace fs = std::filesystem;

// Installs `built` as <root>/<relative>.
inline void install_program(const fs::path& root, const fs::path& built, const std::string& relative) {
  const fs::path target = root / relative;
  fs::create_directories(target.parent_path());
  if (!TestSupport::emulated()) {
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    return;
  }
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : TestSupport::host_command({built.string()})) script += " '" + word + "'";
  script += " \"$@\"\n";
  std::ofstream(target) << script;
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The root of `edition` ("security" or "cv"): bin/launcher-<edition> as
// bin/launcher, the given programs of lib/ and stand-ins of stand-ins/,
// `links` as (name, target) pairs in lib/, and the local Redis.
inline void lay_out(TestSupport::AgentRoot& root, const std::string& edition, const std::vector<std::string>& programs,
                    const std::vector<std::string>& stand_ins,
                    const std::vector<std::pair<std::string, std::string>>& links) {
  // A copy, not a wrapper, under emulation too: the launcher takes the
  // folder above its own executable as the agent root.
  root.install_launcher(fs::path(QVX_BINARY_DIR) / "bin" / ("launcher-" + edition));
  root.add_redis_wrapper();
  for (const auto& p : programs) install_program(root.root(), fs::path(QVX_BINARY_DIR) / "lib" / p, "lib/" + p);
  for (const auto& p : stand_ins) {
    install_program(root.root(), fs::path(QVX_BINARY_DIR) / "stand-ins" / p, "lib/" + p);
    std::ofstream(root.path("lib/.stand-in-" + p)) << "lib/" << p << " is a stand-in, not the real program\n";
  }
  for (const auto& [name, target] : links) fs::create_symlink(target, root.path("lib/" + name));
  fs::create_directories(root.path("data/models"));
}

// The processes (other than this test) whose working directory lies in
// `root`: what the agent started there and left running.
inline std::vector<pid_t> processes_in(const fs::path& root) {
  std::vector<pid_t> out;
  const std::string prefix = fs::weakly_canonical(root).string();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(fs::path("/proc") / e->d_name / "cwd", ec);
    if (ec) continue;
    const std::string c = cwd.string();
    if (c == prefix || c.rfind(prefix + "/", 0) == 0) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

// The words of /proc/<pid>/<file> ("cmdline", "environ": words ended by
// NUL bytes), read to its end; none once the process is gone.
inline std::vector<std::string> proc_words(pid_t pid, const std::string& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// The command lines of `pids`, one a line, for a failure's message.
inline std::string command_lines(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    out += std::to_string(pid) + ":";
    for (const auto& word : proc_words(pid, "cmdline")) out += " " + word;
    out += "\n";
  }
  return out;
}

// The end of each log of the root, for a failure's message.
inline std::string logs_of(const TestSupport::AgentRoot& root) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root.path("data/logs"), ec)) {
    const std::string text = root.read("data/logs/" + e.path().filename().string());
    out += "\n--- " + e.path().filename().string() + ":\n" + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
  }
  return out;
}

}  // namespace EditionTest
