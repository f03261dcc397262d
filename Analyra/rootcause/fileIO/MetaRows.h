#pragma once
// The meta rows of a group's types in memory (metaE): one row of seven
// texts per type, in the order of the type indexes of the engine arrays:
// ID, WaveCount, FriendlyName, TroubleshootingSteps, CloudVerified,
// isignored, statsCoeff.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support_Core/Result.h"

namespace Analyra::fileIO {

using MetaRow = std::vector<std::string>;
using MetaE = std::vector<MetaRow>;
using Packet = nlohmann::json;
using PacketList = std::vector<Packet>;

inline constexpr std::size_t kMetaColumns = 7;
enum MetaColumn : std::size_t {
  kMetaID = 0,
  kMetaWaveCount = 1,
  kMetaFriendlyName = 2,
  kMetaTroubleshootingSteps = 3,
  kMetaCloudVerified = 4,
  kMetaIsIgnored = 5,
  kMetaStatsCoeff = 6,
};

// The row of a type that has just been learned: {id, count, name, "", "0",
// "0", "1.0"}.
MetaRow newMetaRow(const std::string& id, int32_t count, const std::string& name);

// Unless `skipModel`: for each type index i below `length`, an existing row
// gets column 1 = meta[i]; a missing one is appended as a new type: ID "0"
// and "Normal" for i = 0, else the next temporary ID (-1, -2, ... counted
// afresh in every call) named "Type <ID>". Error: a row without column 1,
// or `meta` shorter than `length`.
Support::Status UpdateMetaEInitial(std::span<const int32_t> meta, MetaE& metaE, int length, bool skipModel);

// 0 for index -1 (no type matched); else column 5 of row int(index) as an
// integer (0 when it is not one). Error: no such row or column.
Support::Result<int> GetIsIgnored(float index, const MetaE& metaE);

// A statsCoeff text as a float: 0 when it is not a finite number (the
// library then refuses every cycle matched to the type).
float statsCoeffValue(const std::string& text);

// Column 6 of every row as a float (statsCoeffValue). Error: a row without
// column 6.
Support::Result<std::vector<float>> GetStatsCoeffSlice(const MetaE& metaE);
// The same into `out`, whose room is kept from call to call; `out` is
// empty after an error.
Support::Status GetStatsCoeffSlice(const MetaE& metaE, std::vector<float>& out);

// Rows and packets whose ID is one of `ids` become CloudVerified "1".
// Error: a row without column 4 (nothing is changed then).
Support::Status MarkAsCV(MetaE& metaE, std::span<const int64_t> ids, PacketList& packets);

// Rows ascending by the integer value of column 0 (0 when it is not one).
void sortMEByID(MetaE& me);

}  // namespace Analyra::fileIO
