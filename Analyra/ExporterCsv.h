#pragma once
// The exporter tables of the cloud model-building mode (one CSV file per
// health group under data/Exporter/output/) and the offline recompute of
// the health scores from them into HealthScore.csv.

#include <cstddef>
#include <string>
#include <vector>

#include "HealthModel.h"
#include "Support_Core/Csv.h"
#include "Support_Core/Result.h"

namespace Analyra {

inline constexpr const char* kExporterDir = "data/Exporter/output/";
// An exporter table read back larger than this is refused.
inline constexpr std::size_t kMaxExporterTableBytes = 512u * 1024u * 1024u;

// True for a name that may become part of a file name: not empty, only
// letters, digits, '.', '_' and '-', and no "..".
bool is_plain_name(const std::string& name);

// "<root>data/Exporter/output/[<autotuner>_]output_csv_group_<g>.csv";
// `root` is empty or ends in "/".
std::string table_path(const std::string& root, const std::string& autotuner, const std::string& group);

// The header: per channel name_L, name_R, name_U, name_HealthScore, name_Alarm.
Support::CsvRecord header_row(const std::vector<std::string>& channel_names);

// One group of the router: its id text and its channel names in order.
struct RouterGroup {
  std::string group;
  std::vector<std::string> channels;
};

// start_output: for each group in order, empties its table and writes the
// header. Stops at the first table that cannot be opened (its error).
Support::Status start_output(const std::vector<RouterGroup>& groups, const std::string& autotuner,
                             const std::string& root = "");

// Appends one data row to a table (opened, written, flushed, closed).
Support::Status append_row(const std::string& path, const Support::CsvRecord& row);

// Overwrites the health-score cell (3, 8, 13, ...) of every channel with
// "%f" of `h`.
void fill_health_cells(Support::CsvRecord& cells, double h);

// What one stored row gives: the out-of-band sum and the number of
// channels the row holds a band for.
struct StoredCount {
  double red = 0;
  std::size_t channels = 0;
};

// The out-of-band sum of one stored row, with the tighter tolerance 1e-6
// and the service's rule for a band of no width (judge_band). A block whose
// three band cells are empty is a channel the band message did not carry:
// it adds nothing and is not counted. Fields that are not numbers (finite
// 64-bit ones) are an error.
Support::Result<StoredCount> getRedCounterCSV(const Support::CsvRecord& row, double intensity);

// Row k holds the k-th value of every column as "%f".
std::vector<Support::CsvRecord> transpose_f2s(const std::vector<std::vector<double>>& columns);

// One exporter table as read: its path (named in errors) and its records,
// the header first.
struct ExporterTable {
  std::string path;
  std::vector<Support::CsvRecord> records;
};

// The recompute on tables already read, `tables[i]` being the table of
// `groups[i]`: each group's health-score series, one score per data row.
// The load of a row counts the channels the row holds bands for; a row
// without any band leaves the group's score where it was. Errors:
// parameters the service refuses (validate_service), a table missing from
// `tables`, an empty table, a header that is not whole five-field blocks,
// a row of another length, tables of different row counts, a field that is
// not a number; each table error names the table.
Support::Result<std::vector<std::vector<double>>> recompute_health_scores(const std::vector<GroupParams>& groups,
                                                                          const std::vector<ExporterTable>& tables);

// The text of HealthScore.csv: row k holds the k-th score of every group.
std::string health_score_text(const std::vector<std::vector<double>>& series);

// The csv mode's job: reads every configured group's table, recomputes the
// health-score series (recompute_health_scores) and writes
// <root>data/Exporter/output/HealthScore.csv. Errors (nothing written):
// parameters the service refuses, a table that cannot be read, and those of
// the recompute.
Support::Status createHealthScoreCSV(const std::vector<GroupParams>& groups, const std::string& autotuner,
                                     const std::string& root = "");

}  // namespace Analyra
