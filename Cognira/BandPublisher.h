#pragma once
// The band messages of an inference cycle: per output address one JSON
// object {group id -> channel -> {"L","R","U"}} (member names in byte
// order, 32-bit numbers in their shortest form), first the raw variant
// (when Outlane.SendRaw is on) and then the normal one.
//
// The raw variant puts each channel's raw feed value in R and rescales U
// and L around it with a scale kept per channel for the life of the process
// (the scale histories): 10^(d-1) of the raw value's digit count d, the
// largest seen, times 10 when both band distances are below 1.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MatrixOps.h"
#include "Tables.h"
#include "Throttle.h"

namespace Cognira {

// Process-wide: one list per group position and member, never reset by a
// new run.
struct ScaleHistories {
  std::vector<std::vector<Vector>> high;
  std::vector<std::vector<Vector>> low;
  // Creates the lists on first use; later runs keep them.
  void ensure(const RunTables& tables);
};

struct Publication {
  std::size_t pool = 0;  // position in IPpool_sink
  std::string channel;   // "Cognira_Output_RAW" or "Cognira_Output"
  std::string payload;
};

// One channel's band as published.
struct PublishedBand {
  float U = 0;
  float R = 0;
  float L = 0;
};
// Group id text -> channel name -> band.
using BandMessage = std::map<std::string, std::map<std::string, PublishedBand>>;

// The text of one band message: groups and channels in byte order of their
// names, each band as {"L","R","U"} in the shortest 32-bit number form.
// Every value must be finite ("{}" otherwise).
std::string encode_bands(const BandMessage& message);

inline constexpr const char* kOutputChannel = "Cognira_Output";
inline constexpr const char* kOutputRawChannel = "Cognira_Output_RAW";

// The raw value of a channel name (looked up under "<name>_raw"); nothing
// when the raw feed has not carried a number for it.
using RawLookup = std::function<std::optional<float>(const std::string& name)>;

class BandPublisher {
 public:
  BandPublisher(const RunTables& tables, ScaleHistories& histories);

  // The messages of this cycle, raw variants first, each in address order.
  // A channel marked in `skip` (no value yet, or stale), or whose U, R or L
  // is not finite, is left out of both variants (with a warning on the log
  // for the latter); a channel without a raw value is left out of the raw
  // variant. A group left without channels is left out of the message, and
  // a message left without groups is not sent. With SendRaw on, an R of
  // exactly 0 becomes 0.001 in `groupedData` itself.
  std::vector<Publication> publish(const std::vector<Vector>& upper,
                                   std::vector<Vector>& groupedData,
                                   const std::vector<Vector>& lower,
                                   const std::vector<std::vector<bool>>& skip,
                                   const RawLookup& raw);

 private:
  const RunTables& t_;
  ScaleHistories& h_;
  std::vector<std::vector<Throttle>> raw_misses_;
};

}  // namespace Cognira
