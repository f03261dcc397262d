#pragma once
// The worker's table copy of a group's model, which a cloud
// synchronisation changes: one entry per type, in the order of the group's
// meta rows (the Normal type first). It is taken from the live library
// arrays at the start of every synchronisation, so that what the library
// changed since (updated and newly clustered types) is in it, and the
// library arrays are built anew from it when the synchronisation changed
// anything.

#include <cstdint>
#include <string>
#include <vector>

#include "rootcause/fileIO/PacketValues.h"
#include "rootcause/signature/Records.h"

namespace Analyra::rootcause {

struct TableCopy {
  std::vector<std::string> ids;           // the meta row ID each entry was taken for
  std::vector<fileIO::FloatTable> sig;    // per type: one row per channel, sigInfo values each
  std::vector<fileIO::FloatTable> stats;  // per type: one [mean, sd] row per channel
  std::vector<int32_t> meta;              // wave count per type
  std::vector<int32_t> sigInfo;           // signature length per type (its first row's)

  int numSigs() const { return static_cast<int>(sig.size()); }
  // Appends a type.
  void add(std::string id, fileIO::FloatTable signature, fileIO::FloatTable statistics, int32_t count);
  // Removes entry `t`.
  void remove(std::size_t t);
};

// The first `types` types of `arrays` (a group of `numChannels` channels):
// signature rows cut to their type's length, the stats, the wave counts;
// entry t takes the ID `metaIDs[t]`. `types` must fit the arrays and the IDs
// (the caller cuts it to both).
TableCopy copyOfArrays(const Signature::ROOTCAUSE_LOCAL& arrays, int types, int numChannels,
                       const std::vector<std::string>& metaIDs);

// Drops the entries whose meta row is gone: `metaIDs` must be the IDs of
// the entries' rows after some were removed, in the same order (the
// removal keeps the order of the rest). Returns how many were dropped.
std::size_t keepListedRows(TableCopy& copy, const std::vector<std::string>& metaIDs);

// New library arrays of the group's size (`clusterLimit` types of
// `numChannels` channels) holding the copy's types: rows past a type's
// values and slots past the copy's types zero, at most kMaxOfWavePeriod
// values a row, the type count numSigs. The stored waves, their lengths and
// count and the classification are moved over from `old`, whose other
// arrays go with it. The copy must hold at most `clusterLimit` types.
Signature::ROOTCAUSE_LOCAL arraysOfCopy(const TableCopy& copy, int numChannels, int clusterLimit,
                                        Signature::ROOTCAUSE_LOCAL&& old);

}  // namespace Analyra::rootcause
