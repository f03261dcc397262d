/*
 * Turns a band message into counts. decode_bands reduces the JSON to configured groups and
 * channels with three usable numbers, and getRedCounterSub judges what is left, adding up
 * severities and channels per group while it fills the group's record and, if asked, its exporter
 * cells. Both sides must name groups by the same decimal id text, which band_layout provides for
 * decoding. Nothing is kept between calls.
 */
#include "BandCount.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace band_count {
namespace {

constexpr double kBandTolerance = 1e-5;
constexpr double kNormaraTolerance = 1e-6;
// The single Normara triple is counted this many times, so it weighs on the first group like
// twelve channels with equal readings.
constexpr int kNormaraChannels = 12;

// Below this magnitude a 64-bit value rounds to a finite float: halfway
// between the largest float and 2^128, which rounds (to even) to infinity.
constexpr double kFloatRoundLimit = (2.0 - 0x1p-24) * 0x1p127;
// If the limit were not above the largest float, to_f32 would refuse values that float can hold.
static_assert(kFloatRoundLimit > static_cast<double>(std::numeric_limits<float>::max()));

std::string cut(const std::string& text) {
  return text.size() > kMaxReportedKeyBytes ? text.substr(0, kMaxReportedKeyBytes) + "..." : text;
}

// The three fields of one band, each a number within single precision.
std::optional<Band> read_band(const nlohmann::json& band) {
  // One missing, non-numeric or out-of-range field refuses the whole band. Integers count as
  // numbers, and further fields are ignored.
  if (!band.is_object()) return std::nullopt;
  Band b;
  for (auto [key, field] : {std::pair{"U", &b.U}, {"R", &b.R}, {"L", &b.L}}) {
    auto it = band.find(key);
    if (it == band.end() || !it->is_number()) return std::nullopt;
    auto value = to_f32(it->get<double>());
    if (!value) return std::nullopt;
    *field = *value;
  }
  return b;
}

void blank_block(std::vector<std::string>& cells) {
  // Same cell order as a judged channel: L, R, U, a constant 0 and the alarm. The cell count must
  // match, or later columns of the row would shift.
  cells.insert(cells.end(), {"", "", "", "0", ""});
}

}  // namespace
}  // namespace band_count

std::optional<float> to_f32(double value) {
  // Written as a negated "less than" so that NaN, for which every comparison is false, is refused
  // along with infinities.
  if (!(std::fabs(value) < band_count::kFloatRoundLimit)) return std::nullopt;
  return static_cast<float>(value);
}

std::optional<double> severity(double U, double R, double L, double t) {
  const double w = 0.5 * (U - L);
  if (!(w > 0)) return std::nullopt;
  // Distance from the nearer bound in half widths: with U 10, L 0 and R 20 it is 10 / 5 = 2, and t
  // = 2 then gives sqrt(16 - 3) / 2, about 1.803. On a bound d is 0, and the division leaves no
  // finite result.
  const double d = std::min(std::fabs(R - L), std::fabs(R - U)) / w;
  const double s = std::sqrt(d * d * t * t - (t * t - 1)) / d;
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

BandJudgement judge_band(double U, double R, double L, double t, double tolerance) {
  BandJudgement j;
  j.out = R > U + tolerance || R < L - tolerance;
  if (!j.out) return j;
  const double w = 0.5 * (U - L);
  // With U 10 and L 0, R = 12 is out but not past 15, so it has no severity and weighs 1. Past
  // that line d exceeds 1, which keeps the root in severity positive.
  if (R > U + w || R < L - w) j.severity = severity(U, R, L, t);
  return j;
}

// At intensity 2, two channels with band 0 to 10 and readings 12 and 20 give a red count of 1 +
// 1.803 = 2.803 and a channel count of 2. output needs at least as many records as there are
// groups.
CountResult getRedCounterSub(const BandTable& bands, const CountInput& in, OutputList& output) {
  const std::size_t groups = in.group_ids.size();
  CountResult out;
  out.redCounter.assign(groups, 0);
  out.cpg.assign(groups, 0);
  out.csvData.assign(groups, {});
  out.present.assign(groups, false);

  for (std::size_t a = 0; a < groups; ++a) {
    const std::string g = std::to_string(in.group_ids[a]);
    auto entry = bands.find(g);
    const bool present = entry != bands.end();
    out.present[a] = present;
    AnalyticsOutput& record = output[a];
    // Clears the names of the previous message before new ones are added; an absent group's record
    // keeps its own.
    if (present) record.ResetAbnornalChannel();
    auto& cells = out.csvData[a];
    for (const auto& ch : in.channels) {
      if (ch.group != in.group_ids[a]) continue;
      const Band* b = nullptr;
      if (present) {
        if (auto it = entry->second.find(ch.name); it != entry->second.end()) b = &it->second;
      }
      // A channel the message left out (a stale feed) is not judged.
      if (b == nullptr) {
        if (in.exporter_cells) band_count::blank_block(cells);
        continue;
      }
      const double U = b->U, R = b->R, L = b->L;
      if (in.exporter_cells) {
        cells.push_back(Support::format_f(L));
        cells.push_back(Support::format_f(R));
        cells.push_back(Support::format_f(U));
        cells.push_back("0");
      }
      const BandJudgement j = judge_band(U, R, L, in.intensity[a], band_count::kBandTolerance);
      if (j.out) {
        record.SetAbnormalChannelsSingle(ch.name);
        PenaltyRow row{in.now_text, ch.name, Support::format_f3(L), Support::format_f3(R),
                       Support::format_f3(U)};
        out.redCounter[a] += j.weight();
        row.push_back(j.severity ? Support::format_f3(*j.severity) : "1.0");
        if (in.exporter_cells) cells.push_back(j.severity ? Support::format_f(*j.severity) : "1");
        record.Appendtemp(std::move(row));
      } else if (in.exporter_cells) {
        cells.push_back("0");
      }
      out.cpg[a] += 1;
    }
    // Normara bounds are judged once, after the first group's own channels, so their cells come
    // last in that row.
    if (a != 0 || !in.normara) continue;
    const NormaraBounds& n = *in.normara;
    for (int i = 0; i < band_count::kNormaraChannels; ++i) {
      if (!present) {
        if (in.exporter_cells) band_count::blank_block(cells);
        continue;
      }
      const BandJudgement j = judge_band(n.U, n.R, n.L, in.intensity[0], band_count::kNormaraTolerance);
      out.redCounter[0] += j.weight();
      out.cpg[0] += 1;
      if (in.exporter_cells) {
        cells.insert(cells.end(), {Support::format_f(n.L), Support::format_f(n.R), Support::format_f(n.U), "0"});
        cells.push_back(!j.out ? "0" : j.severity ? Support::format_f(*j.severity) : "1");
      }
    }
  }
  return out;
}

BandLayout band_layout(const std::vector<std::int32_t>& group_ids, const std::vector<CountChannel>& channels) {
  BandLayout layout;
  for (auto id : group_ids) {
    // The entry is made even for a group without channels, so that its key is not reported as
    // unknown.
    auto& names = layout[std::to_string(id)];
    for (const auto& ch : channels) {
      if (ch.group == id) names.insert(ch.name);
    }
  }
  return layout;
}

Support::Result<BandMessage> decode_bands(const std::string& payload, const BandLayout& layout) {
  if (payload.size() > kMaxBandPayloadBytes) {
    return Support::Error::failure("band message larger than " + std::to_string(kMaxBandPayloadBytes) +
                                   " bytes");
  }
  auto doc = Support::read_json(payload);
  if (!doc) return Support::Error::failure("band message refused: " + doc.error().text);
  if (!doc.value().is_object()) return Support::Error::failure("band message is not a JSON object");
  // The shape of all groups is checked before any is read, so a malformed group refuses the
  // message whole.
  for (const auto& [g, chans] : doc.value().items()) {
    if (!chans.is_object()) return Support::Error::failure("band group is not a JSON object");
  }
  BandMessage msg;
  for (const auto& [g, chans] : doc.value().items()) {
    auto known = layout.find(g);
    if (known == layout.end()) {
      msg.unknown_groups.push_back(band_count::cut(g));
      continue;
    }
    std::map<std::string, Band> group;
    for (const auto& [name, band] : chans.items()) {
      // An unconfigured channel is skipped without being counted as refused.
      if (known->second.count(name) == 0) continue;
      if (auto b = band_count::read_band(band)) {
        group[name] = *b;
      } else {
        if (msg.refused_bands++ == 0) msg.first_refused = band_count::cut(g) + "/" + band_count::cut(name);
      }
    }
    // A group left without a usable band is not entered, so the count treats it as absent.
    if (!group.empty()) msg.bands[g] = std::move(group);
  }
  return msg;
}

std::string rfc3339_local(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that hours and minutes divide
  // cleanly: -12600 seconds becomes -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace Analyra
