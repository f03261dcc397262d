/*
 * Feeds a group's cycles from a CSV file. initSetAllData must run first: it looks up the path in
 * the test-case JSON, loads the records and sets the cursor. Each call of getCSVSliceData then
 * takes the period at the cursor, appends that many rows and moves on, until `terminate` is set.
 * Periods and channel values sit in two parallel lists with one entry per data record, so one
 * index serves both.
 */
#include "rootcause/IntegrationInput.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::rootcause {

namespace integration_input {
namespace {

// Reads in blocks of 8192 bytes and checks the size after each, so an oversized file is given up
// at most one block past the limit. The last short block fails the read but still has a count
// above 0, which is why the loop tests both.
Support::Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Support::Error::failure("open " + Logger::outside_text(path) + ": cannot be opened");
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxIntegrationFileBytes)
      return Support::Error::failure(Logger::outside_text(path) + ": larger than " +
                                     std::to_string(kMaxIntegrationFileBytes) + " bytes");
  }
  if (in.bad()) return Support::Error::failure("read " + Logger::outside_text(path) + ": read error");
  return text;
}

// The 0 for an unreadable or out-of-range period is no error at load time; getCSVSliceData refuses
// it only if a cycle begins at that record.
int periodOf(const std::string& field) {
  auto v = Support::parse_i64(field);
  if (!v || v.value() < std::numeric_limits<int>::min() || v.value() > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(v.value());
}

// The range is checked before narrowing, because converting a double beyond the float range is
// undefined: "1e39" gives 0.
float valueOf(const std::string& field) {
  auto v = Support::parse_f64(field);
  if (!v || std::fabs(v.value()) > static_cast<double>(std::numeric_limits<float>::max())) return 0.0f;
  return static_cast<float>(v.value());
}

// `index` counts from 0 without the header, so index 0 is named data record 1.
std::string recordName(const csvIntegration& csv, int index) {
  return Logger::outside_text(csv.file) + ": data record " + std::to_string(index + 1);
}

}  // namespace
}  // namespace integration_input

// A missing key is not an error here: the caller gets kNilPath and tries to open it like any other
// path. For a value that is not a string, the replace handler keeps invalid UTF-8 from throwing in
// dump.
Support::Result<std::string> parsePathFromConfig(const std::string& jsonPath, int rcGroupID) {
  auto text = integration_input::readWhole(jsonPath);
  if (!text) return text.error();
  auto parsed = Support::read_json(text.value());
  if (!parsed || !parsed.value().is_object()) return std::string(kNilPath);
  const auto it = parsed.value().find(std::to_string(rcGroupID));
  if (it == parsed.value().end()) return std::string(kNilPath);
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to PERIODS without clearing it, so the caller passes a fresh state to keep periods and
// records in step. A short record still adds an entry to both lists.
Support::Result<std::vector<std::vector<std::string>>> getFromCSV(const std::string& fileName,
                                                                  csvIntegration& csvVariable) {
  auto text = integration_input::readWhole(fileName);
  if (!text) return text.error();
  auto records = fileIO::parseCsv(text.value(), false);
  if (!records) return Support::Error::failure(Logger::outside_text(fileName) + ": " + records.error().text);
  std::vector<std::vector<std::string>> out;
  auto& all = records.value();
  for (std::size_t r = 1; r < all.size(); ++r) {
    auto& rec = all[r];
    csvVariable.PERIODS.push_back(rec.size() > 1 ? integration_input::periodOf(rec[1]) : 0);
    if (rec.size() > 2) {
      out.emplace_back(std::make_move_iterator(rec.begin() + 2), std::make_move_iterator(rec.end()));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Support::Status initSetAllData(int rcGroupID, csvIntegration& csvVariable, const std::string& testCasePath) {
  csvVariable = csvIntegration{};
  auto path = parsePathFromConfig(testCasePath, rcGroupID);
  if (!path) return path.error();
  csvVariable.file = path.value();
  auto records = getFromCSV(path.value(), csvVariable);
  if (!records) return records.error();
  csvVariable.allData = std::move(records.value());
  // With no data records this is -1, and the first slice call ends at once because `start` 0 is
  // not below the count of 0.
  csvVariable.stop = static_cast<int>(csvVariable.allData.size()) - 1;
  return {};
}

// Rows are added behind those already in `dataSlice`, and on an error the rows read before the
// faulty record stay in it.
Support::Result<bool> getCSVSliceData(int totalChannels, CycleRows& dataSlice, csvIntegration& csv) {
  const int records = static_cast<int>(csv.allData.size());
  if (csv.start >= records) {
    csv.terminate = true;
    return true;
  }
  const int first = csv.start;
  const int n = csv.PERIODS[static_cast<std::size_t>(first)];
  if (n < 1)
    return Support::Error::failure(integration_input::recordName(csv, first) + ": the cycle period " +
                                   std::to_string(n) + " is below 1");
  // The last cycle may say more records than are left: those that exist
  // are its rows.
  int last = first + n - 1;
  // True also when the cycle ends exactly on the last record. With 5 records (`stop` 4) and
  // periods of 3, the first cycle takes records 0 to 2, as 4 is not below 3; the second starts at
  // 3, 4 is below 6, and `last` is cut from 5 to 4.
  if (csv.stop < first + n) {
    csv.start = 0;
    csv.terminate = true;
    last = std::min(last, csv.stop);
  }
  csv.start += n;
  const auto K = static_cast<std::size_t>(totalChannels);
  if (csv.allData[static_cast<std::size_t>(first)].size() != K)
    Logger::ErrorLogger.Print("** ERROR Number of Channels is not consistent **");
  for (int r = first; r <= last; ++r) {
    const auto& rec = csv.allData[static_cast<std::size_t>(r)];
    if (rec.size() < K)
      return Support::Error::failure(integration_input::recordName(csv, r) + " has " + std::to_string(rec.size()) +
                                     " values for " + std::to_string(totalChannels) + " channels");
    std::vector<float> row(K);
    for (std::size_t k = 0; k < K; ++k) row[k] = integration_input::valueOf(rec[k]);
    dataSlice.push_back(std::move(row));
  }
  return csv.terminate;
}

}  // namespace Analyra::rootcause
