#pragma once
// Log lines that the pure logic produces, handed back to the task that
// called it, which writes them (logic never logs by itself, so tests can
// read exactly what would be logged).

#include <string>
#include <utility>
#include <vector>

namespace Dispatra {

struct Notes {
  enum class Level { Info, Warning };
  std::vector<std::pair<Level, std::string>> lines;

  void info(std::string text) { lines.emplace_back(Level::Info, std::move(text)); }
  void warning(std::string text) { lines.emplace_back(Level::Warning, std::move(text)); }
  // True when some line of `level` contains `part`.
  bool has(Level level, const std::string& part) const {
    for (const auto& [l, t] : lines) {
      if (l == level && t.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Writes the lines through the info and warning loggers, in order, and
// empties `notes`.
void log_notes(Notes& notes);

}  // namespace Dispatra
