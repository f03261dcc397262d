#include "ModelFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Logging_Core/Logger.h"
#include "NumberText.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "Support_Core/FileWrite.h"

namespace Cognira {

namespace {

std::string errno_text() { return std::strerror(errno); }

// A value token of the model text: "%f" digits or one of the three words.
bool valid_value_token(std::string_view t) {
  if (t == "NaN" || t == "+Inf" || t == "-Inf") return true;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (digits == 0 || i >= t.size() || t[i] != '.') return false;
  ++i;
  std::size_t decimals = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++decimals;
  return decimals > 0 && i == t.size();
}

std::string shape_text(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + " rows of " + std::to_string(cols) + " values";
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

Support::Result<Matrix> parse_matrix_text(std::string_view text) {
  Matrix out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '[') return Support::Error::failure("expected '[' at byte " + std::to_string(i));
    std::size_t end = text.find(']', i);
    if (end == std::string_view::npos) return Support::Error::failure("row without ']'");
    std::string_view body = text.substr(i + 1, end - i - 1);
    Vector row;
    std::size_t from = 0;
    for (;;) {
      std::size_t comma = body.find(',', from);
      std::string_view token = body.substr(from, comma == std::string_view::npos ? body.npos : comma - from);
      if (!valid_value_token(token)) return Support::Error::failure("not a model value");
      auto value = parse_f32(token);
      if (!value) return Support::Error::failure("not a model value");
      row.push_back(value.value());
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    out.push_back(std::move(row));
    i = end + 1;
  }
  return out;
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
  return Support::replace_whole(path, content.value(), 0600);
}

Support::Status writeCSV2Df(const std::string& path, const Matrix& m, const std::string& bus_key) {
  return encrypt_N_write(FtoS2D(m), path, bus_key);
}

Support::Result<Matrix> read_matrix_file(const std::string& path, const std::string& bus_key,
                                         long rows, long cols) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Support::Error::failure("model file " + path + " is missing");
  std::string bytes;
  char buffer[64 * 1024];
  bool too_big = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModelFileBytes) {
      too_big = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string unreadable = "model file " + path + " unreadable: wrong key or damaged";
  if (too_big || bytes.size() < SafeRedis::kModelIvLength) return Support::Error::failure(unreadable);
  auto text = SafeRedis::decrypt_model_bytes(bus_key, std::move(bytes));
  if (!text) return Support::Error::failure(unreadable + " (" + text.error().text + ")");
  auto matrix = parse_matrix_text(text.value());
  if (!matrix) return Support::Error::failure(unreadable);
  const Matrix& m = matrix.value();
  bool fits = rows < 0 || m.size() == static_cast<std::size_t>(rows);
  for (const Vector& row : m) fits = fits && row.size() == static_cast<std::size_t>(cols);
  for (std::size_t r = 0; r < m.size(); ++r) {
    for (std::size_t c = 0; c < m[r].size(); ++c) {
      // What the engine writes is finite; anything else is damage or a
      // model of a faulty training, which would poison every prediction.
      if (!std::isfinite(m[r][c])) {
        return Support::Error::failure("model file " + path + " unreadable: row " + std::to_string(r + 1) +
                                       " holds a value that is not finite");
      }
    }
  }
  if (!fits) {
    std::string found = m.empty() ? "no rows" : shape_text(m.size(), m[0].size());
    std::string wanted = rows < 0 ? "rows of " + std::to_string(cols) + " values"
                                  : shape_text(static_cast<std::size_t>(rows),
                                               static_cast<std::size_t>(cols));
    return Support::Error::failure("model file " + path + " has the wrong shape: " + found +
                                   ", expected " + wanted);
  }
  return matrix;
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
