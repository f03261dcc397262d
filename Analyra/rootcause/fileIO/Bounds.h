#pragma once
// Inspection outputs of a group's root-cause model: the band around one
// type's signature, and the DTW z-score matrix of every type against the
// others.

#include <filesystem>
#include <ostream>
#include <string>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/PacketValues.h"
#include "rootcause/fileIO/MetaRows.h"

namespace Analyra::fileIO {

// Two lines per channel c < numChannels, upper first: sig[c][j] ± (w +
// 1e-7) in "%f" joined by ",", w = mean_c + 3 (sd_c statsCoeff), over the
// first row's length. Error: fewer signature or stats rows than channels.
Support::Status CalculateBound(std::ostream& out, const FloatTable& sig, const FloatTable& stats, int numChannels,
                               float statsCoeff);

// For each type i of the list, data/roots/<groupID>/types/<ID|Normal>/
// comparison.csv is replaced by one row per other type (list order) of one
// "%.2f" value per channel of i: min((d - mean)/sd, (d - q mean)/sd) +
// 1e-9, with d the plain DTW of the two signature rows, sd = sd_i,c q_i
// (1e-5 when 0). Errors: a type folder that does not exist, a statsCoeff
// that does not parse, a group or type that is not decimal.
Support::Status CreateDTWZScoreMatrix(const std::filesystem::path& root, const PacketList& localPacket,
                                      const std::string& groupID);

}  // namespace Analyra::fileIO
