#pragma once
// Log lines that the pure logic produces, handed back to the task that
// called it, which writes them (logic never logs by itself, so tests can
// read exactly what would be logged).

#include <cstddef>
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

// Warnings of one kind about one message: the first kMaxNamedWarnings are
// written in full, the others only counted into one closing line
// ("<summary>: N more in this message"), written when this object ends. A
// message naming thousands of unknown channels so makes a few lines, not
// thousands.
inline constexpr std::size_t kMaxNamedWarnings = 8;
class BoundedWarnings {
 public:
  BoundedWarnings(Notes& notes, std::string summary)
      : notes_(notes), summary_(std::move(summary)) {}
  ~BoundedWarnings();
  BoundedWarnings(const BoundedWarnings&) = delete;
  BoundedWarnings& operator=(const BoundedWarnings&) = delete;

  void add(std::string text);

 private:
  Notes& notes_;
  std::string summary_;
  std::size_t named_ = 0;
  std::size_t more_ = 0;
};

}  // namespace Dispatra
