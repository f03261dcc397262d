/*
 * Loads a matrix of floats from an enciphered file and refuses content that does not fit.
 * read_model_file reads the bytes up to a limit, has decrypt_model_bytes decipher them, passes the
 * text to parse_model_text and then checks the values and the shape. The cipher carries no
 * authentication tag, so it is the strict grammar of the parser that can reveal a wrong key or
 * damage.
 */
#include "SafeRedis_Core/ModelFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "SafeRedis_Core/ModelCipher.h"
#include "Support_Core/NumberText.h"

namespace SafeRedis {
namespace model_file {
namespace {

// A value token of the model text: "%f" digits or one of the three words.
bool valid_value_token(std::string_view t) {
  // The words pass here so that the parser can read them; read_model_file later refuses them by
  // row number.
  if (t == "NaN" || t == "+Inf" || t == "-Inf") return true;
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  // Digits are needed on both sides of the point: "-0.250000" passes, while ".5", "1" and "1e3" do
  // not.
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
}  // namespace model_file

Support::Result<ModelMatrix> parse_model_text(std::string_view text) {
  ModelMatrix out;
  std::size_t i = 0;
  // Each pass starts with i at the beginning of a row. Empty text never enters the loop and gives
  // a matrix of no rows.
  while (i < text.size()) {
    if (text[i] != '[') return Support::Error::failure("expected '[' at byte " + std::to_string(i));
    std::size_t end = text.find(']', i);
    if (end == std::string_view::npos) return Support::Error::failure("row without ']'");
    // For "[1.0,2.0]" i is 0 and end is 8, so the body is the 7 characters from byte 1.
    std::string_view body = text.substr(i + 1, end - i - 1);
    std::vector<float> row;
    std::size_t from = 0;
    for (;;) {
      std::size_t comma = body.find(',', from);
      std::string_view token = body.substr(from, comma == std::string_view::npos ? body.npos : comma - from);
      // An empty token fails here, which refuses "[]" and a trailing comma; so a parsed row has at
      // least one value.
      if (!model_file::valid_value_token(token)) return Support::Error::failure("not a model value");
      auto value = Support::parse_f32(token);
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

Support::Result<ModelMatrix> read_model_file(const std::string& path, const std::string& bus_key,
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
    // Tested before the append, so the collected bytes never pass the limit; a file of exactly
    // that size is still read.
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxModelFileBytes) {
      too_big = true;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::string unreadable = "model file " + path + " unreadable: wrong key or damaged";
  // The length test must come first because decrypt_model_bytes ends the process on input shorter
  // than the IV.
  if (too_big || bytes.size() < kModelIvLength) return Support::Error::failure(unreadable);
  auto text = decrypt_model_bytes(bus_key, std::move(bytes));
  if (!text) return Support::Error::failure(unreadable + " (" + text.error().text + ")");
  auto matrix = parse_model_text(text.value());
  if (!matrix) return Support::Error::failure(unreadable);
  const ModelMatrix& m = matrix.value();
  // A negative rows accepts any count, including none, and the short circuit keeps it from being
  // cast to a huge size.
  bool fits = rows < 0 || m.size() == static_cast<std::size_t>(rows);
  for (const auto& row : m) fits = fits && row.size() == static_cast<std::size_t>(cols);
  for (std::size_t r = 0; r < m.size(); ++r) {
    for (float v : m[r]) {
      // What the engine writes is finite; anything else is damage or a
      // model of a faulty training, which would poison every prediction.
      if (!std::isfinite(v)) {
        return Support::Error::failure("model file " + path + " unreadable: row " + std::to_string(r + 1) +
                                       " holds a value that is not finite");
      }
    }
  }
  if (!fits) {
    std::string found = m.empty() ? "no rows" : model_file::shape_text(m.size(), m[0].size());
    std::string wanted = rows < 0 ? "rows of " + std::to_string(cols) + " values"
                                  : model_file::shape_text(static_cast<std::size_t>(rows),
                                               static_cast<std::size_t>(cols));
    return Support::Error::failure("model file " + path + " has the wrong shape: " + found +
                                   ", expected " + wanted);
  }
  return matrix;
}

}  // namespace SafeRedis
