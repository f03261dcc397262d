#pragma once
// The out-of-band count of one band message: per configured health group
// the summed severity of its out-of-band channels (red count) and the
// number of channels looked at, the abnormal-channel names and penalty rows
// handed to the group's record, and, for the exporter tables, five cells
// per channel.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra {

// One channel's band in a message (32-bit, as published).
struct Band {
  float U = 0;
  float R = 0;
  float L = 0;
};

// group id text -> channel name -> band.
using BandTable = std::map<std::string, std::map<std::string, Band>>;

// The bounds of the nominal-behaviour sibling (security mode).
struct NormaraBounds {
  double U = 0;
  double R = 0;
  double L = 0;
};

// A configured channel as the count sees it.
struct CountChannel {
  std::string name;
  std::int32_t group = 0;
};

struct CountInput {
  std::vector<std::int32_t> group_ids;  // Health_groups order
  std::vector<double> intensity;        // same order
  std::vector<CountChannel> channels;   // configuration order
  std::optional<NormaraBounds> normara;  // set in security mode
  bool exporter_cells = false;           // Tessary mode
  std::string now_text;                  // RFC 3339 time of the count
};

struct CountResult {
  std::vector<double> redCounter;  // per configured group
  std::vector<double> cpg;
  // Per configured group: the exporter cells, empty when the group was not
  // in the message (and then no row is written for it).
  std::vector<std::vector<std::string>> csvData;
  std::vector<bool> present;
  // Group keys of the message that match no configured group (skipped).
  std::vector<std::string> unknown_groups;
};

// Severity of a value more than half a band outside: sqrt(d^2 t^2 -
// (t^2 - 1)) / d with d = min(|R-L|, |R-U|) / w. A band of width 0 or less
// has no severity (nullopt), nor has a result that is not a number.
std::optional<double> severity(double U, double R, double L, double t);

// getRedCounterSub: counts `bands` and fills the records of `output`
// (one per configured group, in order).
CountResult getRedCounterSub(const BandTable& bands, const CountInput& in, OutputList& output);

// Decodes a Cognira_Output payload into `table`: each group present
// replaces its entry whole. Invalid JSON (or not an object of objects)
// changes nothing and gives the error; a band that is not an object of
// numbers reads as 0s for that field, and so does a number beyond single
// precision.
Support::Status merge_bands(const std::string& payload, BandTable& table);

// RFC 3339 local time to the second with its offset ("Z" for UTC).
std::string rfc3339_local(std::int64_t unix_seconds);

}  // namespace Analyra
