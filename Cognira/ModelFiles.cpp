#include "ModelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Logging_Core/Logger.h"
#include "NumberText.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/ModelFile.h"
#include "Support_Core/FileWrite.h"

namespace Cognira {

namespace {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string model_array_to_bytes(const TextRows& data) {
  std::string out;
  for (const auto& row : data) {
    out.push_back('[');
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.append(row[i]);
    }
    out.push_back(']');
  }
  return out;
}

TextRows model_file_bytes_to_array(std::string_view bytes) {
  TextRows rows;
  std::size_t start = 0;
  while (start <= bytes.size()) {
    std::size_t end = bytes.find(']', start);
    std::string_view piece = bytes.substr(start, end == std::string_view::npos ? bytes.npos : end - start);
    std::string cleaned;
    for (char c : piece) {
      if (c != '[') cleaned.push_back(c);
    }
    if (!cleaned.empty()) {
      std::vector<std::string> row;
      std::size_t from = 0;
      for (;;) {
        std::size_t comma = cleaned.find(',', from);
        row.push_back(cleaned.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      rows.push_back(std::move(row));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

// The reading side lives in the shared library: the launcher checks the
// models with it before it decides whether to train.
Support::Result<Matrix> parse_matrix_text(std::string_view text) {
  return SafeRedis::parse_model_text(text);
}

TextRows FtoS2D(const Matrix& m) {
  TextRows out;
  const std::size_t width = m.empty() ? 0 : m[0].size();
  out.reserve(m.size());
  for (const Vector& row : m) {
    std::vector<std::string> texts(width);
    for (std::size_t c = 0; c < width && c < row.size(); ++c) {
      texts[c] = format_f(static_cast<double>(row[c]));
    }
    out.push_back(std::move(texts));
  }
  return out;
}

Vector string2f32Slc(const std::vector<std::string>& texts) {
  Vector out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(parse_f32(t).value_or(0.0f));
  return out;
}

Support::Status encrypt_N_write(const TextRows& data, const std::string& path,
                                const std::string& bus_key) {
  auto content = SafeRedis::encrypt_model_bytes(bus_key, model_array_to_bytes(data));
  if (!content) return Support::Error::failure("cannot encipher " + path + ": " + content.error().text);
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tmp = (slash == std::string::npos ? std::string() : dir) + "." + name + ".tmp";

  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Support::Error::failure("cannot create " + tmp + ": " + errno_text());
  std::string failure;
  if (!write_all(fd, content.value())) {
    failure = "cannot write " + tmp + ": " + errno_text();
  } else if (::fsync(fd) != 0) {
    failure = "cannot flush " + tmp + ": " + errno_text();
  }
  if (::close(fd) != 0 && failure.empty()) failure = "cannot close " + tmp + ": " + errno_text();
  if (failure.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    failure = "cannot rename " + tmp + " to " + path + ": " + errno_text();
  }
  if (!failure.empty()) {
    ::unlink(tmp.c_str());
    return Support::Error::failure(failure);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Support::Status writeCSV2Df(const std::string& path, const Matrix& m, const std::string& bus_key) {
  return encrypt_N_write(FtoS2D(m), path, bus_key);
}

Support::Result<Matrix> read_matrix_file(const std::string& path, const std::string& bus_key,
                                         long rows, long cols) {
  return SafeRedis::read_model_file(path, bus_key, rows, cols);
}

Support::Status appendCSV(const std::string& path, const std::string& line) {
  // A line the disk has no room for is taken back whole.
  auto written = Support::append_whole(path, line + "\n", 0666);
  if (!written) return Support::Error::failure("failed writing to file: " + written.error().text);
  return {};
}

Support::Status append1DCSV_str(const std::string& path, const std::vector<std::string>& texts) {
  std::string line;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) line.push_back(',');
    line.append(texts[i]);
  }
  return appendCSV(path, line);
}

void deleteFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) Logger::ErrorLogger.Println(errno_text());
}

}  // namespace Cognira
