#include "Logging_Core/GzipFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Logger {

namespace gzip_file_file {
namespace {

// Closes a descriptor at the end of a scope.
struct GzipFolderFd {
  int fd;
  ~GzipFolderFd() { ::close(fd); }
};

// "<step> <path>: <cause>" for an open that failed ("cannot open <path>:
// <cause>"); a refusal as it stands.
Support::Error gzip_open_error(const Support::Error& error, const char* step) {
  constexpr std::string_view kCannotOpen = "cannot open ";
  const std::string& text = error.text;
  if (!text.starts_with(kCannotOpen)) return error;
  return Support::Error::failure(step + (" " + text.substr(kCannotOpen.size())));
}

}  // namespace
}  // namespace gzip_file_file

Support::Status gzip_file(const Support::UnderRoot& folder, const std::string& source_name,
                          const std::string& target_name) {
  auto dir_opened = Support::open_folder(folder);
  if (!dir_opened) return dir_opened.error();
  const gzip_file_file::GzipFolderFd dir{dir_opened.value()};
  const std::string source = Support::UnderRoot{folder.full(), source_name}.full();
  const std::string target = Support::UnderRoot{folder.full(), target_name}.full();
  // Neither name is followed as a link, nor opened when it is no regular
  // file: a FIFO planted there would hold the compressor for good.
  auto in_opened = Support::open_in_folder(dir.fd, source_name, O_RDONLY, 0, source);
  if (!in_opened) return gzip_file_file::gzip_open_error(in_opened.error(), "open");
  const int in_fd = in_opened.value();
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::fdopen(in_fd, "rb"), &std::fclose);
  if (!in) {
    const int err = errno;
    ::close(in_fd);
    return Support::Error::failure("open " + source + ": " + std::strerror(err));
  }
  auto out_opened = Support::open_in_folder(dir.fd, target_name, O_WRONLY | O_CREAT | O_TRUNC, 0666, target);
  if (!out_opened) return gzip_file_file::gzip_open_error(out_opened.error(), "create");
  const int fd = out_opened.value();
  gzFile out = gzdopen(fd, "wb1");  // fast level: backups are written on the board while it works
  if (out == nullptr) {
    ::close(fd);
    ::unlinkat(dir.fd, target_name.c_str(), 0);
    return Support::Error::failure("create " + target + ": out of memory");
  }
  std::string failure;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int code = 0;
      failure = "compress " + target + ": " + gzerror(out, &code);
      break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get())) failure = "read " + source + ": " + std::strerror(errno);
      break;
    }
  }
  // gzclose writes the trailer; a full disk shows up here.
  if (gzclose(out) != Z_OK && failure.empty()) failure = "finish " + target;
  if (!failure.empty()) {
    ::unlinkat(dir.fd, target_name.c_str(), 0);
    return Support::Error::failure(failure);
  }
  return Support::Status::success();
}

}  // namespace Logger
