// Start-up clean-up of the program's earlier log files.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Logging_Core/Logger.h"

namespace Logger {
namespace {

// Entry names of `directory` in listing order, or false when it cannot be read.
bool list_names(const std::string& directory, std::vector<std::string>& names) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return true;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace

Support::Status CleanUp(const std::string& directory, const std::string& fullfilename) {
  const std::string stem = fullfilename.substr(0, fullfilename.find('.'));
  // Every name contains the empty text: removing "all" is never meant.
  if (stem.empty()) return Support::Status::success();
  std::vector<std::string> names;
  if (!list_names(directory, names)) {
    ::mkdir("..//data", 0755);
    ::mkdir("..//data/logs", 0755);
    if (!list_names(directory, names)) return Support::Status::success();
  }
  // Only this program's own files: other programs' backups are their data.
  for (const auto& name : names) {
    if (name.find(stem) == std::string::npos) continue;
    const std::string target = join(directory, name);
    if (std::remove(target.c_str()) != 0) {
      return Support::Error::failure("remove " + target + ": " + std::strerror(errno));
    }
  }
  return Support::Status::success();
}

}  // namespace Logger
