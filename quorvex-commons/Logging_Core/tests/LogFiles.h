#pragma once
// Reading back what the logger left on disk.

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace LogTest {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The uncompressed content of a gzip file; "<not gzip>" when zlib refuses it.
inline std::string gunzip(const std::filesystem::path& p) {
  gzFile in = gzopen(p.c_str(), "rb");
  if (in == nullptr) return "<not gzip>";
  std::string out;
  char buffer[65536];
  int n = 0;
  while ((n = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  const bool direct = gzdirect(in) != 0;  // plain text passed through: not gzip
  const bool ok = n == 0 && gzclose(in) == Z_OK;
  return ok && !direct ? out : "<not gzip>";
}

// Sorted entry names of `dir` (empty when it is missing).
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace LogTest
