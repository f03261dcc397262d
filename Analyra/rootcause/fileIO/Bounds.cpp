/*
 * Renders two inspection views of a root-cause model as CSV text. One is a pair of limit lines
 * around each channel of a signature, written to a stream; the other is a comparison.csv per type
 * folder that scores how far the other types lie from it, in units of its own spread. Both return
 * failures as values. The matrix unpacks its packets completely before it writes its first file.
 */
#include "rootcause/fileIO/Bounds.h"

#include <algorithm>
#include <cstdio>

#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Merge.h"
#include "rootcause/fileIO/Writers.h"

namespace Analyra::fileIO {

namespace bounds {
namespace {

std::string six(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  return buf;
}

std::string two(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
  return buf;
}

}  // namespace
}  // namespace bounds

Support::Status CalculateBound(std::ostream& out, const FloatTable& sig, const FloatTable& stats, int numChannels,
                               float statsCoeff) {
  if (numChannels < 0 || sig.size() < static_cast<std::size_t>(numChannels) ||
      stats.size() < static_cast<std::size_t>(numChannels) || (numChannels > 0 && sig.empty()))
    return Support::Error::failure("CalculateBound: fewer rows than channels");
  // A longer row is cut to the first row's length, a shorter one is refused. Rows are checked
  // channel by channel, so the lines of earlier channels are already in the stream when a later
  // one fails.
  const std::size_t count = sig.empty() ? 0 : sig.front().size();
  for (std::size_t c = 0; c < static_cast<std::size_t>(numChannels); ++c) {
    if (stats[c].size() < 2 || sig[c].size() < count)
      return Support::Error::failure("CalculateBound: channel " + std::to_string(c) + " is short");
    // With mean 2, deviation 0.5 and coefficient 1, w is 3.5, so a sample of 10 prints as
    // 13.500000 above and 6.500000 below.
    const float w = stats[c][0] + 3.0f * (stats[c][1] * statsCoeff);
    for (float sign : {1.0f, -1.0f}) {
      std::string line;
      for (std::size_t j = 0; j < count; ++j) {
        if (j) line += ',';
        line += bounds::six(sign > 0 ? sig[c][j] + w + 1e-7f : sig[c][j] - w - 1e-7f);
      }
      out << line << '\n';
    }
  }
  out.flush();
  return {};
}

Support::Status CreateDTWZScoreMatrix(const std::filesystem::path& root, const PacketList& localPacket,
                                      const std::string& groupID) {
  // The group text becomes a folder name below, so a separator or ".." must not get past this
  // point.
  if (!decimalValue(groupID)) return Support::Error::failure("CreateDTWZScoreMatrix: group " + groupID);
  struct Type {
    FloatTable sig, stats;
    int64_t id;
    float q;
  };
  std::vector<Type> types;
  for (const auto& p : localPacket) {
    auto sig = InterTo2DFloat(packetValue(p, "Signature"));
    auto stats = InterTo2DFloat(packetValue(p, "Stats"));
    auto q = InterToFloat32(packetValue(p, "statsCoeff"));
    if (!sig) return sig.error();
    if (!stats) return stats.error();
    if (!q) return q.error();
    types.push_back({sig.value(), stats.value(), InterToInt(packetValue(p, "ID")), q.value()});
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    const Type& t = types[i];
    std::string content;
    for (std::size_t j = 0; j < types.size(); ++j) {
      // A type is not scored against itself, so three types give two rows each. The rows carry no
      // ID; their position in the list is what identifies them.
      if (j == i) continue;
      CsvRow row;
      for (std::size_t c = 0; c < t.sig.size(); ++c) {
        if (c >= t.stats.size() || t.stats[c].size() < 2)
          return Support::Error::failure("CreateDTWZScoreMatrix: type " + std::to_string(t.id) + " lacks stats");
        float sd = t.stats[c][1] * t.q;
        // Keeps the divisions below finite when the stored deviation or the coefficient is 0.
        if (sd == 0.0f) sd = 1e-5f;
        const float d = c < types[j].sig.size() ? dtw(t.sig[c], types[j].sig[c]) : kPlainDtwBorder;
        const float mean = t.stats[c][0];
        const float z1 = (d - mean) / sd + 1e-9f;
        // With d 10, mean 4, stored deviation 2 and q 1.5, sd is 3, z1 is 2 and z2 is (10 - 6) /
        // 3, so the cell reads 1.33.
        const float z2 = (d - t.q * mean) / sd + 1e-9f;
        row.push_back(bounds::two(std::min(z1, z2)));
      }
      content += csvRow(row);
    }
    const std::filesystem::path dir =
        root / "data" / "roots" / groupID / "types" / (t.id == 0 ? std::string("Normal") : std::to_string(t.id));
    std::error_code ec;
    // Type folders are not created here. When a later type fails, the files of the types before it
    // in the list stay replaced.
    if (!std::filesystem::is_directory(dir, ec))
      return Support::Error::failure("open " + (dir / "comparison.csv").string() + ": no such type folder");
    if (auto st = replaceFile(dir / "comparison.csv", content); !st) return st;
  }
  return {};
}

}  // namespace Analyra::fileIO
