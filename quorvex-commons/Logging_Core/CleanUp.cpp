// Start-up clean-up of the program's earlier log files.

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Logging_Core/Logger.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/FolderNames.h"

namespace Logger {
namespace clean_up {
namespace {

// `directory` (below the working directory, the agent root) opened through
// no link; -1 when it cannot be opened, with a link refusal in `refused`.
int open_directory(const std::string& directory, Support::Status& refused) {
  auto opened = Support::open_folder(Support::in_working_root(directory));
  if (opened) return opened.value();
  if (Support::is_link_refusal(opened.error())) refused = opened.error();
  return -1;
}

std::string join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace
}  // namespace clean_up

Support::Status CleanUp(const std::string& directory, const std::string& fullfilename) {
  const std::string stem = fullfilename.substr(0, fullfilename.find('.'));
  // Every name contains the empty text: removing "all" is never meant.
  if (stem.empty()) return Support::Status::success();
  // Listed and removed in the folder reached through no link: a link
  // planted at data/logs or data/ is refused, not cleaned up in.
  Support::Status refused;
  int dir = clean_up::open_directory(directory, refused);
  if (dir < 0 && refused) {
    ::mkdir("..//data", 0755);
    ::mkdir("..//data/logs", 0755);
    dir = clean_up::open_directory(directory, refused);
  }
  if (!refused) return refused;
  if (dir < 0) return Support::Status::success();
  auto listed = Support::list_names(dir, directory);
  // Only this program's own files: other programs' backups are their data.
  for (const auto& name : listed ? listed.value() : std::vector<std::string>{}) {
    if (name.find(stem) == std::string::npos) continue;
    struct stat st {};
    const int flags = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)
                          ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir, name.c_str(), flags) != 0) {
      const int err = errno;
      ::close(dir);
      return Support::Error::failure("remove " + clean_up::join(directory, name) + ": " + std::strerror(err));
    }
  }
  ::close(dir);
  return Support::Status::success();
}

}  // namespace Logger
