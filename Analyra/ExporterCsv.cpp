#include "ExporterCsv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Logging_Core/Logger.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace {

Support::Result<double> parse_number(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Support::Error::failure("not a number");
  }
  return v;
}

}  // namespace

bool is_plain_name(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string table_path(const std::string& root, const std::string& autotuner, const std::string& group) {
  std::string name = autotuner.empty() ? "" : autotuner + "_";
  return root + kExporterDir + name + "output_csv_group_" + group + ".csv";
}

Support::CsvRecord header_row(const std::vector<std::string>& channel_names) {
  Support::CsvRecord row;
  for (const auto& n : channel_names) {
    for (const char* suffix : {"_L", "_R", "_U", "_HealthScore", "_Alarm"}) row.push_back(n + suffix);
  }
  return row;
}

Support::Status start_output(const std::vector<RouterGroup>& groups, const std::string& autotuner,
                             const std::string& root) {
  for (const auto& g : groups) {
    const std::string path = table_path(root, autotuner, g.group);
    if (auto st = Support::replace_whole(path, Support::csv_record(header_row(g.channels))); !st) return st;
  }
  return {};
}

Support::Status append_row(const std::string& path, const Support::CsvRecord& row) {
  // A row the disk has no room for is taken back whole, so the table never
  // ends in half a row that would spoil the offline recompute.
  return Support::append_whole(path, Support::csv_record(row));
}

void fill_health_cells(Support::CsvRecord& cells, double h) {
  for (std::size_t i = 3; i < cells.size(); i += 5) cells[i] = Support::format_f(h);
}

Support::Result<double> getRedCounterCSV(const Support::CsvRecord& row, double t) {
  double sum = 0;
  for (std::size_t i = 0; i + 2 < row.size(); i += 5) {
    auto L = parse_number(row[i]), R = parse_number(row[i + 1]), U = parse_number(row[i + 2]);
    if (!L || !R || !U) {
      return Support::Error::failure("field " + std::to_string(i + 1) + " to " + std::to_string(i + 3) +
                                     " is not a number");
    }
    const double l = L.value(), r = R.value(), u = U.value();
    if (r <= u + 0.000001 && r >= l - 0.000001) continue;
    const double w = (u - l) / 2;
    if (r > u + w || r < l - w) {
      const double d = std::min(std::fabs(r - l), std::fabs(r - u)) / w;
      const double s = std::sqrt(t * t * d * d - (t * t - 1)) / d;
      sum += std::isnan(s) ? 1 : s;
    } else {
      sum += 1;
    }
  }
  return sum;
}

std::vector<Support::CsvRecord> transpose_f2s(const std::vector<std::vector<double>>& columns) {
  std::vector<Support::CsvRecord> rows;
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  for (std::size_t k = 0; k < n; ++k) {
    Support::CsvRecord row;
    for (const auto& col : columns) row.push_back(k < col.size() ? Support::format_f(col[k]) : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

Support::Status createHealthScoreCSV(const std::vector<GroupParams>& groups, const std::string& autotuner,
                                     const std::string& root) {
  if (groups.empty()) return Support::Error::failure("no health group is configured");
  std::vector<std::vector<double>> reds;
  std::vector<std::size_t> channel_counts;
  std::size_t rows_expected = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::string path = table_path(root, autotuner, std::to_string(groups[gi].GroupID));
    Logger::Info("Reading from file: ", path);
    auto table = Support::read_csv_file(path, kMaxExporterTableBytes);
    if (!table) return Support::Error::failure("exporter table " + table.error().text);
    const auto& records = table.value();
    Logger::Info("File Lines: ", records.size());
    if (records.empty()) return Support::Error::failure("exporter table " + path + " has no header");
    const std::size_t fields = records.front().size();
    if (fields == 0 || fields % 5 != 0) {
      return Support::Error::failure("exporter table " + path + " has a header of " + std::to_string(fields) +
                                     " fields, not whole blocks of five");
    }
    if (gi == 0) rows_expected = records.size() - 1;
    if (records.size() - 1 != rows_expected) {
      return Support::Error::failure("exporter table " + path + " has " + std::to_string(records.size() - 1) +
                                     " data rows, the first table has " + std::to_string(rows_expected));
    }
    channel_counts.push_back(fields / 5);
    std::vector<double> list;
    for (std::size_t r = 1; r < records.size(); ++r) {
      auto red = getRedCounterCSV(records[r], groups[gi].Intensity);
      if (!red) {
        return Support::Error::failure("exporter table " + path + " row " + std::to_string(r + 1) + ": " +
                                       red.error().text);
      }
      list.push_back(red.value());
    }
    reds.push_back(std::move(list));
  }

  std::vector<std::vector<double>> series(groups.size());
  for (const auto& g : groups) {
    Logger::Info("(CreateHealthScoreCSV) Initializing HealthScore for group : ", g.GroupID);
  }
  for (std::size_t p = 0; p < groups.size(); ++p) {
    Logger::Info("(CreateHealthScoreCSV) Initializing HealthScore for group index: ", p);
    const GroupParams& g = groups[p];
    double A = 0, preA = 0, B = g.channels / (1 - g.Memory), H = 1;
    const double c = static_cast<double>(channel_counts[p]);
    for (double v : reds[p]) {
      const double tempA = v + A * g.Memory;
      if (tempA < preA) {
        A = preA - (preA - tempA) / g.Hysteresis2;
        if (A < 0) A = 0;
      } else {
        A = tempA;
      }
      preA = A;
      B = c + B * g.Memory;
      if (B < A) A = B;
      const double rD = B == 0 ? 0 : A / B;
      const double preH = H;
      const double HS = raw_score(rD, g.Noise, g.Aging);
      H = HS > preH ? preH + (HS - preH) / g.Hysteresis : HS;
      if (H > 1) H = 1;
      series[p].push_back(H);
    }
  }

  std::string text;
  for (const auto& row : transpose_f2s(series)) text += Support::csv_record(row);
  const std::string path = root + kExporterDir + "HealthScore.csv";
  return Support::replace_whole(path, text);
}

}  // namespace Analyra
