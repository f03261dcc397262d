#include "BandCount.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Support_Core/NumberText.h"

namespace Analyra {

namespace {

// Band payloads are small; one beyond this is not a band message.
constexpr std::size_t kMaxBandPayloadBytes = 4u * 1024u * 1024u;

constexpr double kBandTolerance = 1e-5;
constexpr double kNormaraTolerance = 1e-6;
constexpr int kNormaraChannels = 12;

float band_field(const nlohmann::json& band, const char* key) {
  auto it = band.find(key);
  if (it == band.end() || !it->is_number()) return 0.0f;
  // A number beyond single precision is no band value either: as an
  // infinity it would turn the group's count, and so the whole Analytics
  // message, into something that cannot be written.
  // (Values that round to the largest float, as the writer's shortest
  // text of it does, still read as that float.)
  const float value = static_cast<float>(it->get<double>());
  return std::isinf(value) ? 0.0f : value;
}

}  // namespace

std::optional<double> severity(double U, double R, double L, double t) {
  const double w = 0.5 * (U - L);
  if (!(w > 0)) return std::nullopt;
  const double d = std::min(std::fabs(R - L), std::fabs(R - U)) / w;
  const double s = std::sqrt(d * d * t * t - (t * t - 1)) / d;
  if (std::isnan(s)) return std::nullopt;
  return s;
}

CountResult getRedCounterSub(const BandTable& bands, const CountInput& in, OutputList& output) {
  const std::size_t groups = in.group_ids.size();
  CountResult out;
  out.redCounter.assign(groups, 0);
  out.cpg.assign(groups, 0);
  out.csvData.assign(groups, {});
  out.present.assign(groups, false);

  for (const auto& [g, channels] : bands) {
    std::optional<std::size_t> a;
    for (std::size_t i = 0; i < groups; ++i) {
      if (std::to_string(in.group_ids[i]) == g) {
        a = i;
        break;
      }
    }
    if (!a) {
      out.unknown_groups.push_back(g);
      continue;
    }
    out.present[*a] = true;
    AnalyticsOutput& record = output[*a];
    record.ResetAbnornalChannel();
    auto& cells = out.csvData[*a];
    for (const auto& ch : in.channels) {
      if (std::to_string(ch.group) != g) continue;
      Band b;
      if (auto it = channels.find(ch.name); it != channels.end()) b = it->second;
      const double U = b.U, R = b.R, L = b.L;
      if (in.exporter_cells) {
        cells.push_back(Support::format_f(L));
        cells.push_back(Support::format_f(R));
        cells.push_back(Support::format_f(U));
        cells.push_back("0");
      }
      if (R > U + kBandTolerance || R < L - kBandTolerance) {
        record.SetAbnormalChannelsSingle(ch.name);
        PenaltyRow row{in.now_text, ch.name, Support::format_f3(L), Support::format_f3(R),
                       Support::format_f3(U)};
        const double w = 0.5 * (U - L);
        std::optional<double> s;
        if (R > U + w || R < L - w) s = severity(U, R, L, in.intensity[*a]);
        if (s) {
          out.redCounter[*a] += *s;
          row.push_back(Support::format_f3(*s));
          if (in.exporter_cells) cells.push_back(Support::format_f(*s));
        } else {
          out.redCounter[*a] += 1;
          row.push_back("1.0");
          if (in.exporter_cells) cells.push_back("1");
        }
        record.Appendtemp(std::move(row));
      } else if (in.exporter_cells) {
        cells.push_back("0");
      }
      out.cpg[*a] += 1;
    }
  }

  if (in.normara && groups > 0) {
    const NormaraBounds& n = *in.normara;
    for (int i = 0; i < kNormaraChannels; ++i) {
      if (n.R > n.U + kNormaraTolerance || n.R < n.L - kNormaraTolerance) {
        const double w = 0.5 * (n.U - n.L);
        double b = 1;
        if (n.R > n.U + w || n.R < n.L - w) {
          if (auto s = severity(n.U, n.R, n.L, in.intensity[0])) b = *s;
        }
        out.redCounter[0] += b;
      }
      out.cpg[0] += 1;
    }
  }
  return out;
}

Support::Status merge_bands(const std::string& payload, BandTable& table) {
  if (payload.size() > kMaxBandPayloadBytes) {
    return Support::Error::failure("band message larger than " + std::to_string(kMaxBandPayloadBytes) +
                                   " bytes");
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return Support::Error::failure(std::string("band message is not JSON: ") + e.what());
  }
  if (!doc.is_object()) return Support::Error::failure("band message is not a JSON object");
  for (const auto& [g, chans] : doc.items()) {
    if (!chans.is_object()) return Support::Error::failure("band group is not a JSON object");
  }
  for (const auto& [g, chans] : doc.items()) {
    std::map<std::string, Band> group;
    for (const auto& [name, band] : chans.items()) {
      Band b;
      if (band.is_object()) {
        b.U = band_field(band, "U");
        b.R = band_field(band, "R");
        b.L = band_field(band, "L");
      }
      group[name] = b;
    }
    table[g] = std::move(group);
  }
  return {};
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
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

}  // namespace Analyra
