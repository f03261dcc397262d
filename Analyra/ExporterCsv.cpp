/*
 * Keeps one CSV table per health group and later replays the tables offline into a series of
 * health scores. start_output and append_row fill the tables; createHealthScoreCSV finds them
 * again through the same table_path, reads them and hands them to recompute_health_scores, whose
 * series health_score_text turns into rows. A block of five cells per channel ties the code
 * together: header_row sets its order, while fill_health_cells and getRedCounterCSV reach into it
 * by fixed offsets. Nothing is shared in memory between writing and recomputing, so the files
 * alone carry the data.
 */
#include "ExporterCsv.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "BandCount.h"
#include "Logging_Core/Logger.h"
#include "Support_Core/FileWrite.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace exporter_csv {
namespace {

// One unit in the sixth decimal, the last digit that "%f" text keeps.
constexpr double kStoredTolerance = 0.000001;

}  // namespace
}  // namespace exporter_csv

bool is_plain_name(const std::string& name) {
  // An empty name is refused here, so a caller with an optional name has to test for emptiness
  // first, as run does for the autotuner.
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    // An allow-list in plain ASCII: a slash, a space or a byte of a UTF-8 letter matches no range,
    // so the name cannot add a directory level.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string table_path(const std::string& root, const std::string& autotuner, const std::string& group) {
  // The underscore comes only with a name: autotuner "a1" and group "3" give
  // a1_output_csv_group_3.csv, an empty autotuner gives output_csv_group_3.csv.
  std::string name = autotuner.empty() ? "" : autotuner + "_";
  return root + kExporterDir + name + "output_csv_group_" + group + ".csv";
}

Support::CsvRecord header_row(const std::vector<std::string>& channel_names) {
  Support::CsvRecord row;
  for (const auto& n : channel_names) {
    // This order fixes the cell offsets in each block: L 0, R 1, U 2, score 3, alarm 4. A change
    // here needs the same change in fill_health_cells, getRedCounterCSV and the multiple-of-five
    // check of the recompute.
    for (const char* suffix : {"_L", "_R", "_U", "_HealthScore", "_Alarm"}) row.push_back(n + suffix);
  }
  return row;
}

Support::Status start_output(const std::vector<RouterGroup>& groups, const std::string& autotuner,
                             const std::string& root) {
  for (const auto& g : groups) {
    const std::string path = table_path(root, autotuner, g.group);
    // A failure leaves the tables of the earlier groups already emptied, with just their new
    // headers.
    if (auto st = Support::replace_whole(Support::in_working_root(path), Support::csv_record(header_row(g.channels))); !st) return st;
  }
  return {};
}

// The row's width is not compared with the header here; the recompute refuses a table that holds a
// row of another width.
Support::Status append_row(const std::string& path, const Support::CsvRecord& row) {
  // A row the disk has no room for is taken back whole, so the table never
  // ends in half a row that would spoil the offline recompute.
  return Support::append_whole(Support::in_working_root(path), Support::csv_record(row));
}

void fill_health_cells(Support::CsvRecord& cells, double h) {
  // The score belongs to the group, so each channel gets the same text. With 10 cells, cells 3 and
  // 8 are written.
  for (std::size_t i = 3; i < cells.size(); i += 5) cells[i] = Support::format_f(h);
}

Support::Result<StoredCount> getRedCounterCSV(const Support::CsvRecord& row, double t) {
  StoredCount count;
  // The sum stands on the left because row.size() - 2 would wrap around for a row shorter than two
  // cells. A row of 10 cells gives i = 0 and 5.
  for (std::size_t i = 0; i + 2 < row.size(); i += 5) {
    // A channel the band message did not carry has empty band cells.
    if (row[i].empty() && row[i + 1].empty() && row[i + 2].empty()) continue;
    // A block with just some of its band cells empty is not skipped above and goes through the
    // parser like any other.
    auto L = Support::parse_f64(row[i]), R = Support::parse_f64(row[i + 1]), U = Support::parse_f64(row[i + 2]);
    if (!L || !R || !U) {
      // Fields are numbered from 1 for the reader: a bad block at i = 5 is reported as "field 6 to
      // 8".
      return Support::Error::failure("field " + std::to_string(i + 1) + " to " + std::to_string(i + 3) +
                                     " is not a number");
    }
    // judge_band takes the upper value first, the reverse of the cell order. red adds up weights,
    // while channels counts blocks.
    count.red += judge_band(U.value(), R.value(), L.value(), t, exporter_csv::kStoredTolerance).weight();
    ++count.channels;
  }
  return count;
}

std::vector<Support::CsvRecord> transpose_f2s(const std::vector<std::vector<double>>& columns) {
  std::vector<Support::CsvRecord> rows;
  // The first column sets the number of rows. Columns {1, 2} and {3} give the rows "1.000000",
  // "3.000000" and "2.000000", "".
  const std::size_t n = columns.empty() ? 0 : columns.front().size();
  for (std::size_t k = 0; k < n; ++k) {
    Support::CsvRecord row;
    for (const auto& col : columns) row.push_back(k < col.size() ? Support::format_f(col[k]) : "");
    rows.push_back(std::move(row));
  }
  return rows;
}

Support::Result<std::vector<std::vector<double>>> recompute_health_scores(const std::vector<GroupParams>& groups,
                                                                          const std::vector<ExporterTable>& tables) {
  // The recompute runs the service's model: it takes only what the service
  // takes.
  if (auto st = validate_service(groups); !st) return st.error();
  if (tables.size() < groups.size()) {
    // Tables pair with groups by position, so the first group without one has the index
    // tables.size().
    return Support::Error::failure("no exporter table for health group " +
                                   std::to_string(groups[tables.size()].GroupID));
  }
  std::vector<std::vector<StoredCount>> reds;
  std::size_t rows_expected = 0;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::string& path = tables[gi].path;
    const auto& records = tables[gi].records;
    Logger::Info("File Lines: ", records.size());
    if (records.empty()) return Support::Error::failure("exporter table " + path + " has no header");
    const std::size_t fields = records.front().size();
    if (fields == 0 || fields % 5 != 0) {
      return Support::Error::failure("exporter table " + path + " has a header of " + std::to_string(fields) +
                                     " fields, not whole blocks of five");
    }
    // The header is not a data row. The empty check above keeps this subtraction from wrapping
    // around.
    if (gi == 0) rows_expected = records.size() - 1;
    // Row k of the result holds the k-th score of every group, so the tables must cover the same
    // number of messages.
    if (records.size() - 1 != rows_expected) {
      return Support::Error::failure("exporter table " + path + " has " + std::to_string(records.size() - 1) +
                                     " data rows, the first table has " + std::to_string(rows_expected));
    }
    std::vector<StoredCount> list;
    // Starts behind the header; the error texts use r + 1 because the header counts as row 1.
    for (std::size_t r = 1; r < records.size(); ++r) {
      if (records[r].size() != fields) {
        return Support::Error::failure("exporter table " + path + " row " + std::to_string(r + 1) + " has " +
                                       std::to_string(records[r].size()) + " fields, the header has " +
                                       std::to_string(fields));
      }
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
    // B starts at its resting value: 4 channels with Memory 0.5 give 8, and 4 + 8 * 0.5 is 8
    // again. validate_service keeps Memory below 1, so the divisor is above 0.
    double A = 0, preA = 0, B = g.channels / (1 - g.Memory), H = 1;
    for (const StoredCount& row : reds[p]) {
      // A row without any band is a message that did not carry the group:
      // its state stands, as in the service.
      if (row.channels == 0) {
        // The old score is still pushed, so that the series keeps one value per data row.
        series[p].push_back(H);
        continue;
      }
      const double c = static_cast<double>(row.channels);
      const double v = row.red;
      const double tempA = v + A * g.Memory;
      if (tempA < preA) {
        // A falling load moves only part of the way: from 4 towards 2 with Hysteresis2 = 2 it
        // stops at 3.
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
      // Only a rise is slowed. raw_score can exceed 1 for a load below Noise / 3, hence the cap
      // that follows.
      H = HS > preH ? preH + (HS - preH) / g.Hysteresis : HS;
      if (H > 1) H = 1;
      series[p].push_back(H);
    }
  }
  return series;
}

std::string health_score_text(const std::vector<std::vector<double>>& series) {
  std::string text;
  for (const auto& row : transpose_f2s(series)) text += Support::csv_record(row);
  return text;
}

Support::Status createHealthScoreCSV(const std::vector<GroupParams>& groups, const std::string& autotuner,
                                     const std::string& root) {
  // Checked before any file is opened, so bad parameters are reported ahead of a missing table.
  // The recompute checks again because it can be called on its own.
  if (auto st = validate_service(groups); !st) return st;
  std::vector<ExporterTable> tables;
  for (const auto& g : groups) {
    const std::string path = table_path(root, autotuner, std::to_string(g.GroupID));
    Logger::Info("Reading from file: ", path);
    auto table = Support::read_csv_file(path, kMaxExporterTableBytes);
    if (!table) return Support::Error::failure("exporter table " + table.error().text);
    tables.push_back({path, std::move(table.value())});
  }
  auto series = recompute_health_scores(groups, tables);
  if (!series) return series.error();
  // Reached only when every table has passed, so a failed recompute leaves an earlier
  // HealthScore.csv in place. The name carries no autotuner prefix, so runs for different
  // autotuners write the same file.
  return Support::replace_whole({root, std::string(kExporterDir) + "HealthScore.csv"}, health_score_text(series.value()));
}

}  // namespace Analyra
