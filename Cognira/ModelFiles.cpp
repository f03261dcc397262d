/*
 * Turns matrices into bracketed text, stores that text enciphered, and appends plain lines to
 * other files. On the way out a matrix becomes rows of texts, the rows become one string, and the
 * string is enciphered before the target file is replaced. Checked reading is handed to the
 * SafeRedis library, while a lenient splitter here cuts already deciphered text without judging
 * it. The functions share no state, and the writers report failure through the returned status.
 */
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
#include "SafeRedis_Core/ModelFile.h"
#include "Support_Core/FileWrite.h"

namespace Cognira {

namespace model_files {
namespace {

// Reads errno at the moment of the call, so it must run right after the failed system call, before
// anything else can change errno.
std::string errno_text() { return std::strerror(errno); }

}  // namespace
}  // namespace model_files

// Rows {1,2} and {3} become "[1,2][3]". Nothing is escaped, so a text that itself holds a comma or
// a bracket would be split differently when read back.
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
  // The bound is inclusive because start equals the size after a closing "]": "[1][2]" gives the
  // pieces "[1", "[2" and an empty one, which is skipped below.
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
      // Empty fields are kept so that columns hold their places: "1,,2" gives three texts, the
      // middle one empty, and a trailing comma gives a last empty text.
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
    // Both bounds are needed: a row longer than the first is cut to its width, and a shorter one
    // leaves empty texts in its last places.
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
  // Enciphering finishes before the file is touched, so a failure here leaves the existing file as
  // it was.
  auto content = SafeRedis::encrypt_model_bytes(bus_key, model_array_to_bytes(data));
  if (!content) return Support::Error::failure("cannot encipher " + path + ": " + content.error().text);
  return Support::replace_whole(Support::in_working_root(path), content.value(), 0600);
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
  auto written = Support::append_whole(Support::in_working_root(path), line + "\n", 0666);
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
  // Any failed stat ends the call silently, a missing file being the ordinary case; only a failed
  // unlink is logged.
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) Logger::ErrorLogger.Println(model_files::errno_text());
}

}  // namespace Cognira
