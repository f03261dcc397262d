#pragma once
// Root-cause packets: one JSON object per type (see PacketValues.h), held
// by value in packet lists. Building them from the engine arrays, writing
// them back, numbering new types, picking and deleting types.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/PacketValues.h"
#include "rootcause/fileIO/StatsBound.h"
#include "rootcause/signature/Records.h"

namespace Analyra::fileIO {

namespace fs = std::filesystem;

// A text value of a packet (a name, troubleshooting steps, ...) longer
// than this is refused: it would become a meta column of the store.
inline constexpr std::size_t kMaxPacketTextBytes = 64u * 1024u;

// Whether `packet` may touch the arrays of a group of `numChannels`
// channels: texts of at most kMaxPacketTextBytes, a type ID other than 0 (a text of one spelling, typeIdValue,
// or an integer, within kMaxTypeID), a whole WaveCount (digits or an
// integer, 0 to INT32_MAX), texts for FriendlyName, TroubleshootingSteps,
// isignored and (when present) CloudVerified, exactly `numChannels`
// Signature rows of one length, 1 to 30 values, and as many Stats rows of 2
// values, all finite, each mean and each deviation within
// 0..kMaxStatsValue (statsRowsInRange), statsCoeff above 0. The error
// says what is wrong.
Support::Status validatePacket(const Packet& packet, int numChannels);

// Drops every packet that fails validatePacket, and every packet whose ID
// an earlier one of the list has, logging each with the group; then
// refuses (error, list unchanged beyond the drops) a list of more than
// clusterLimit - 1 packets: the arrays hold clusterLimit types, Normal
// included.
Support::Status acceptPackets(PacketList& packets, int numChannels, int clusterLimit, int groupID);

// The packets of the first numSigs types (meta row order); the Normal type
// (ID "0") only with `DTW`. Meta columns are copied as texts, Signature rows
// are the first sigInfo[i] values. Error: fewer meta rows or array rows
// than numSigs types need.
Support::Result<PacketList> CreateLocalPacket(std::span<const float> sig, std::span<const int32_t> sigInfo,
                                              std::span<const float> stats, const MetaE& metaE, int numSigs,
                                              int numChannels, bool DTW = false);

// Writes the packets back into the arrays and rebuilds the meta rows: the
// Normal row stays first, then one row per packet (CloudVerified: the
// packet's own, else "0"/"1" by `disabled` for an ID no row had, else the
// known row's; statsCoeff sent as a number: four decimals where they read
// back as the same value, else the shortest text that does), types 1..
// sorted by ID with their array slots, slots past
// the new type count cleared, length[1] = packets + 1. Every packet is
// validated first, and no two may share an ID; on any error nothing is
// changed.
Support::Status PacektToPointers(const PacketList& packet, Signature::ROOTCAUSE_LOCAL& arrays, MetaE& metaE,
                                 int numChannels, bool disabled);

// Numbers the temporary (negative) meta rows from max(0, cloud and local
// IDs) + 1 in row order (past kMaxTypeID: the smallest ID in use nowhere,
// nextTypeID), naming them "Type <ID>", and renumbers their local packets
// alike. Returns the new IDs and the IDs of rows with CloudVerified "0". A
// temporary row without a local packet, or for which no ID is left, is
// logged and left out of the result.
std::vector<int64_t> CreateRealID(MetaE& metaE, PacketList& localPacket, const PacketList& cloudPacket);

// The packets whose ID is in `toKeep`, in their order.
PacketList RemoveUnchangedMessages(const PacketList& packet, std::span<const int64_t> toKeep);

// The first packet whose ID text is `id`, marked CloudVerified "1" in the
// list, as a one-packet list and true; an empty list and false when none.
std::pair<PacketList, bool> GetSinglePacket(PacketList& packet, const std::string& id);

// Unless `disabled`: every verified type (meta row 1.., CloudVerified "1")
// that `cloudPacket` does not list loses its local packet, its meta row and
// its folder. Run only on a list the service returned. True when a type was
// removed; an error when a folder cannot be removed.
Support::Result<bool> CheckForDelete(const fs::path& root, PacketList& localPacket, const PacketList& cloudPacket,
                                     MetaE& metaE, const std::string& groupID, bool disabled);

// CheckForDelete without the folders: the types lose their local packets
// and meta rows only, and their IDs come back, so that a caller can decide
// on the rest before anything on the disk changes. Error: a short meta row
// (nothing is dropped then).
Support::Result<std::vector<std::string>> DropUnlistedTypes(PacketList& localPacket, const PacketList& cloudPacket,
                                                            MetaE& metaE, bool disabled);

// Removes data/roots/<groupID>/types/<rc_id>; nothing for "0" and "Normal".
// Both must be decimal (an error otherwise, nothing removed).
Support::Status LocalRCFileDelete(const fs::path& root, const std::string& groupID, const std::string& rc_id);

// Sorts the list ascending by ID.
void ReorderPacketByID(PacketList& packet);

}  // namespace Analyra::fileIO
