// The exporter tables of the -csv recompute on any bytes: the bytes up to
// the first NUL are group 1's table, the rest group 2's (no NUL: group 1
// alone). The tables are read with the shared CSV reader; records it takes,
// written back by the shared writer (as the service's -tessary rows are),
// read again as the same records. A recompute it accepts gives one score
// per data row and group, each in [0, 1]; a row without any band keeps the
// score before it; the same tables written back recompute to the same
// scores; and HealthScore.csv reads back as those scores.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ExporterCsv.h"
#include "FuzzCheck.h"
#include "Support_Core/Csv.h"
#include "Support_Core/NumberText.h"

namespace {

Analyra::GroupParams group(int id, int channels) {
  Analyra::GroupParams p;
  p.GroupID = id;
  p.Memory = 0.9;
  p.Hysteresis = 4;
  p.Hysteresis2 = 5;
  p.Noise = 0.005;
  p.Aging = 0.1;
  p.Intensity = 2;
  p.channels = channels;
  return p;
}

std::string written(const std::vector<Support::CsvRecord>& records) {
  std::string text;
  for (const auto& r : records) text += Support::csv_record(r);
  return text;
}

// Whether a data row holds no band at all (every block's band cells empty).
bool no_band(const Support::CsvRecord& row) {
  for (std::size_t i = 0; i + 2 < row.size(); i += 5) {
    if (!row[i].empty() || !row[i + 1].empty() || !row[i + 2].empty()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Analyra;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = bytes.find('\0');
  std::vector<std::string_view> texts{bytes.substr(0, cut)};
  if (cut != std::string_view::npos) texts.push_back(bytes.substr(cut + 1));

  std::vector<GroupParams> groups;
  std::vector<ExporterTable> tables;
  for (std::size_t g = 0; g < texts.size(); ++g) {
    auto records = Support::parse_csv(texts[g]);
    if (!records) return 0;
    auto again = Support::parse_csv(written(records.value()));
    QVX_FUZZ_CHECK(again.ok(), "written records read again");
    QVX_FUZZ_CHECK(again.value() == records.value(), "written records read as the same records");
    groups.push_back(group(static_cast<int>(g + 1), static_cast<int>(g + 1)));
    tables.push_back({"table" + std::to_string(g + 1), std::move(records.value())});
  }

  auto series = recompute_health_scores(groups, tables);
  if (!series) return 0;
  const std::size_t rows = tables.front().records.size() - 1;
  QVX_FUZZ_CHECK(series.value().size() == groups.size(), "one series per group");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& s = series.value()[g];
    QVX_FUZZ_CHECK(s.size() == rows, "one score per data row");
    for (std::size_t k = 0; k < s.size(); ++k) {
      QVX_FUZZ_CHECK(s[k] >= 0 && s[k] <= 1, "a score lies in [0, 1]");
      if (no_band(tables[g].records[k + 1])) {
        QVX_FUZZ_CHECK(s[k] == (k == 0 ? 1.0 : s[k - 1]), "a row without a band keeps the score");
      }
    }
  }

  std::vector<ExporterTable> rewritten;
  for (const auto& t : tables) rewritten.push_back({t.path, Support::parse_csv(written(t.records)).value()});
  auto same = recompute_health_scores(groups, rewritten);
  QVX_FUZZ_CHECK(same.ok() && same.value() == series.value(), "written tables recompute to the same scores");

  auto out = Support::parse_csv(health_score_text(series.value()));
  QVX_FUZZ_CHECK(out.ok(), "HealthScore.csv reads back");
  QVX_FUZZ_CHECK(out.value().size() == rows, "HealthScore.csv holds a row per data row");
  for (std::size_t k = 0; k < rows; ++k) {
    QVX_FUZZ_CHECK(out.value()[k].size() == groups.size(), "a field per group");
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto v = Support::parse_f64(out.value()[k][g]);
      QVX_FUZZ_CHECK(v.ok() && std::fabs(v.value() - series.value()[g][k]) <= 5e-7,
                     "HealthScore.csv holds the scores to six decimals");
    }
  }
  return 0;
}
