/*
 * Scans the output line by line and collects the start offset of each engine line whose channel
 * list holds the wanted name and whose message comes after that list.
 */
#include "support/EngineLines.h"

namespace TestSupport {

std::vector<std::size_t> engine_lines_of(const std::string& output, const std::string& channel,
                                         const std::string& what) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    const std::size_t said = line.find(what);
    const std::size_t lead = line.find("]: channel");  // after the line's level
    if (said != std::string::npos && lead != std::string::npos && lead < said) {
      const std::size_t from = line.find(' ', lead + 3) + 1;  // after "channel " or "channels "
      if (from > 0 && from <= said) {
        // Separators at both ends make this a whole-name match: "channels a, bc: ..." becomes ",
        // a, bc, ", which holds ", a, " but not ", b, ".
        const std::string names = ", " + line.substr(from, said - from) + ", ";
        if (names.find(", " + channel + ", ") != std::string::npos) out.push_back(at);
      }
    }
    at = end + 1;
  }
  return out;
}

}  // namespace TestSupport
