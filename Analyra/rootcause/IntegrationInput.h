#pragma once
// Integration-test input: with -integration -testcase <json>, each group's
// worker takes its cycles from a CSV file instead of the bus. The test-case
// file maps group ids in decimal to the groups' CSV paths. In a group's CSV
// the first record is a header; in every later record field 1 is the period
// of the cycle that begins there (read only at a cycle start) and fields 2
// onward are the channel values in channel order.

#include <cstddef>
#include <string>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/CycleMessage.h"

namespace Analyra::rootcause {

// A test-case file or group CSV file larger than this is refused.
inline constexpr std::size_t kMaxIntegrationFileBytes = 16u * 1024u * 1024u;

// The path a test-case file gives for a group missing from it.
inline constexpr const char* kNilPath = "<nil>";

// The state of one group's test input.
struct csvIntegration {
  std::vector<std::vector<std::string>> allData;  // fields 2 and on of every data record
  std::vector<int> PERIODS;                       // field 1 of every data record (0 when not a number)
  int start = 0;                                  // the next cycle's first data record
  int stop = 0;                                   // the last data record
  bool terminate = false;                         // the end of the input was reached
  std::string file;                               // the CSV path, for messages
};

// The value under the group id in the test-case file at `jsonPath`, as
// text ("<nil>" when the key is missing or the content is not a JSON
// object; a number in its JSON form). Error: the file cannot be read, or
// is too large.
Support::Result<std::string> parsePathFromConfig(const std::string& jsonPath, int rcGroupID);

// The data records of `fileName` (fields 2 on); field 1 of each goes to
// csvVariable.PERIODS. Error: the file cannot be read, is too large, or is
// not CSV.
Support::Result<std::vector<std::vector<std::string>>> getFromCSV(const std::string& fileName,
                                                                  csvIntegration& csvVariable);

// Loads the group's test input (path from the test-case file, records from
// getFromCSV): start 0, stop the last data record, terminate false.
Support::Status initSetAllData(int rcGroupID, csvIntegration& csvVariable, const std::string& testCasePath);

// Appends the next cycle to `dataSlice` and returns terminate: true when
// the cycle reaches the last data record (or no data record is left; the
// records that exist are delivered, nothing is read past the end). Each row
// is the first `totalChannels` values of a record, a value that is not a
// finite 32-bit number reading as 0; a cycle's first record with another
// number of values logs "** ERROR Number of Channels is not consistent **"
// and its extra values are ignored. Errors (the run cannot go on): a cycle
// period below 1, a record with fewer than `totalChannels` values.
Support::Result<bool> getCSVSliceData(int totalChannels, CycleRows& dataSlice, csvIntegration& csvVariable);

}  // namespace Analyra::rootcause
