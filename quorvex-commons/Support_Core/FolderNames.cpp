#include "Support_Core/FolderNames.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Support {

Result<std::vector<std::string>> list_names(int dir, const std::string& shown) {
  // closedir closes what fdopendir took: a copy, so `dir` outlives it.
  const int list_fd = ::dup(dir);
  DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (listing == nullptr) {
    const int err = errno;
    if (list_fd >= 0) ::close(list_fd);
    return Error::failure("cannot list " + shown + ": " + std::strerror(err));
  }
  // The copy shares the position of `dir`: from the start, whatever read it before.
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return Error::failure("cannot list " + shown + ": " + std::strerror(err));
  return names;
}

}  // namespace Support
