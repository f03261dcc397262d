#include "Logging_Core/GzipFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Logger {

Support::Status gzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(source.c_str(), "rb"), &std::fclose);
  if (!in) {
    return Support::Error::failure("open " + source.native() + ": " + std::strerror(errno));
  }
  // A link planted at the backup's name is not followed.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return Support::Error::failure("create " + target.native() + ": " + std::strerror(errno));
  }
  gzFile out = gzdopen(fd, "wb1");  // fast level: backups are written on the board while it works
  if (out == nullptr) {
    ::close(fd);
    std::remove(target.c_str());
    return Support::Error::failure("create " + target.native() + ": out of memory");
  }
  std::string failure;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      failure = "compress " + target.native() + ": " + gzerror(out, &code);
      break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get())) failure = "read " + source.native() + ": " + std::strerror(errno);
      break;
    }
  }
  // gzclose writes the trailer; a full disk shows up here.
  if (gzclose(out) != Z_OK && failure.empty()) failure = "finish " + target.native();
  if (!failure.empty()) {
    std::remove(target.c_str());
    return Support::Error::failure(failure);
  }
  return Support::Status::success();
}

}  // namespace Logger
