/*
 * Carries root-cause types between three forms: JSON packets, the engine's flat arrays and the
 * text rows of metaE. acceptPackets and validatePacket filter a list, PacektToPointers writes a
 * list into arrays and rows, and CreateLocalPacket builds packets from them again. Arrays and rows
 * share one index, and index 0 belongs to the Normal type, which is why renumbering and dropping
 * start at row 1. CreateRealID replaces negative temporary IDs, and CheckForDelete removes
 * verified types that the cloud list lacks, first in memory and then on disk.
 */
#include "rootcause/fileIO/Packets.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonNumber.h"
#include "Support_Core/NumberText.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/StoreCsv.h"

namespace Analyra::fileIO {

namespace packets {
namespace {

using Signature::kMaxOfWavePeriod;

// The packet's type ID: a text of one spelling or an integer, within
// kMaxTypeID.
std::optional<int64_t> packetID(const Packet& p) {
  const auto& v = packetValue(p, "ID");
  if (v.is_string()) return typeIdValue(v.get_ref<const std::string&>());
  if (v.is_number_integer()) {
    const int64_t id = InterToInt(v);
    // InterToInt gives 0 for an unsigned value above INT64_MAX, so the range test alone would let
    // such a number through as ID 0. The extra test on the unsigned value refuses it.
    if (id >= -kMaxTypeID && id <= kMaxTypeID && !(v.is_number_unsigned() && v.get<uint64_t>() > kMaxTypeID))
      return id;
  }
  return std::nullopt;
}

// A whole number of waves: a text of digits or an integer, 0 to INT32_MAX.
bool wholeWaveCount(const Packet& p) {
  const auto& v = packetValue(p, "WaveCount");
  if (v.is_string()) return waveCountValue(v.get_ref<const std::string&>()).has_value();
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
  // Only signed integers reach this line, because the unsigned ones returned above; hence the test
  // against negative values.
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && v.get<int64_t>() <= INT32_MAX;
  return false;
}

// Checks one table of a packet: exactly `rows` rows, one per channel, all of one length between
// `minWidth` and `maxWidth`. A missing key reads as an empty table and fails the row count. For
// two channels, Stats must look like [[a, b], [c, d]].
Support::Status tableShape(const Packet& p, const char* key, int rows, int minWidth, int maxWidth) {
  auto table = InterTo2DFloat(packetValue(p, key));
  if (!table) return Support::Error::failure(std::string(key) + ": " + table.error().text);
  if (table.value().size() != static_cast<std::size_t>(rows))
    return Support::Error::failure(std::string(key) + ": " + std::to_string(table.value().size()) +
                                   " rows for " + std::to_string(rows) + " channels");
  for (const auto& row : table.value()) {
    if (row.size() < static_cast<std::size_t>(minWidth) || row.size() > static_cast<std::size_t>(maxWidth))
      return Support::Error::failure(std::string(key) + ": a row of " + std::to_string(row.size()) + " values");
    // The arrays hold one length per type, so every channel's row has it.
    if (row.size() != table.value().front().size())
      return Support::Error::failure(std::string(key) + ": rows of different lengths");
    for (float v : row)
      if (!std::isfinite(v)) return Support::Error::failure(std::string(key) + ": a value that is not finite");
  }
  return {};
}

// Unlike InterToFloat32 this also takes integers, so a coefficient sent as 1 reads as 1.0.
// Whatever cannot be read becomes 0, which validatePacket then refuses.
float statsCoeffOf(const Packet& p) {
  const auto& v = packetValue(p, "statsCoeff");
  if (v.is_string()) return Support::parse_f32(v.get_ref<const std::string&>()).value_or(0.0f);
  if (v.is_number()) return finiteFloat32(v.get<double>()).value_or(0.0f);
  return 0.0f;
}

// A coefficient sent as a number, as the meta row's text: four decimals
// where they read back as the same value, else the shortest text that does
// (four decimals of 0.00004 would read 0, which refuses every cycle).
std::string coeffText(float coeff) {
  std::string text = format4(coeff);
  if (Support::parse_f32(text).value_or(0.0f) == coeff) return text;
  auto shortest = Support::format_float(coeff);
  return shortest ? shortest.value() : text;
}

// The form in which IDs are compared with meta rows: the number 7 and the text "7" both give "7".
// An ID that is missing or neither text nor integer gives "".
std::string idText(const Packet& p) { return InterToString(packetValue(p, "ID")); }

}  // namespace
}  // namespace packets

// Says whether a packet can be stored as a type, and names the first rule it breaks. Success is
// the precondition for the unchecked reads elsewhere: after it packetID holds a value, and both
// tables decode with one row per channel, so acceptPackets and PacektToPointers take them without
// testing again. Loosening a rule here means revisiting those reads.
Support::Status validatePacket(const Packet& packet, int numChannels) {
  if (!packet.is_object()) return Support::Error::failure("not an object");
  // The texts become meta columns, and a meta.csv past the readers' bound
  // would keep the whole group from loading.
  for (const char* key : {"ID", "FriendlyName", "TroubleshootingSteps", "WaveCount", "CloudVerified", "isignored",
                          "statsCoeff"}) {
    // Only texts are measured; a value of another type passes this loop and is judged by the
    // checks below.
    const auto& v = packetValue(packet, key);
    if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxPacketTextBytes)
      return Support::Error::failure(std::string(key) + " is longer than " + std::to_string(kMaxPacketTextBytes) +
                                     " bytes");
  }
  auto id = packets::packetID(packet);
  if (!id || *id == 0)
    return Support::Error::failure("ID is not a type ID: a decimal number other than 0 within " +
                                   std::to_string(kMaxTypeID) + ", written without leading zeros");
  if (!packets::wholeWaveCount(packet)) return Support::Error::failure("WaveCount is not a whole number of waves");
  for (const char* key : {"FriendlyName", "TroubleshootingSteps", "isignored"}) {
    if (!packetValue(packet, key).is_string()) return Support::Error::failure(std::string(key) + " is not a text");
  }
  // This key may be missing, and PacektToPointers then chooses the value. A key that is present
  // with null is refused, because null is not a text.
  if (packet.contains("CloudVerified") && !packetValue(packet, "CloudVerified").is_string())
    return Support::Error::failure("CloudVerified is not a text");
  if (auto st = packets::tableShape(packet, "Signature", numChannels, 1, Signature::kMaxOfWavePeriod); !st) return st;
  if (auto st = packets::tableShape(packet, "Stats", numChannels, 2, 2); !st) return st;
  // After the shape check, so the table reads.
  if (auto st = statsRowsInRange(InterTo2DFloat(packetValue(packet, "Stats")).value_or(FloatTable{})); !st) return st;
  const float coeff = packets::statsCoeffOf(packet);
  // Written as a negation so that NaN, for which every comparison is false, is refused as well.
  if (!(coeff > 0.0f) || !std::isfinite(coeff)) return Support::Error::failure("statsCoeff is not above 0");
  return {};
}

// Drops bad packets one by one with a log line instead of failing the list; of several packets
// with one ID the first valid one stays. Too many types, however, is an error for the whole list,
// and `packets` already holds the filtered list by then.
Support::Status acceptPackets(PacketList& packets, int numChannels, int clusterLimit, int groupID) {
  PacketList kept;
  std::vector<int64_t> ids;
  for (auto& p : packets) {
    Support::Status st = validatePacket(p, numChannels);
    // `st` is tested first because packetID is sure to hold a value only for a packet that passed
    // validation.
    if (st && std::find(ids.begin(), ids.end(), *packets::packetID(p)) != ids.end())
      st = Support::Error::failure("its ID is already taken by an earlier packet of the list");
    if (!st) {
      Logger::ErrorLogger.Print("group " + std::to_string(groupID) + ": root-cause packet " +
                                Logger::outside_text(packets::idText(p)) + " rejected: " + st.error().text);
      continue;
    }
    // The ID is read before the packet is moved from; afterwards it could no longer be found
    // there.
    ids.push_back(*packets::packetID(p));
    kept.push_back(std::move(p));
  }
  packets = std::move(kept);
  // One place is kept for the Normal type, which is not in the list: a limit of 10 admits 9
  // packets.
  if (static_cast<int>(packets.size()) > clusterLimit - 1)
    return Support::Error::failure("group " + std::to_string(groupID) + ": " + std::to_string(packets.size()) +
                                   " types where the cluster limit of " + std::to_string(clusterLimit) +
                                   " leaves room for " + std::to_string(std::max(0, clusterLimit - 1)));
  return {};
}

// Builds one packet per type from the arrays and the meta row of the same index. The scalar values
// stay the texts of the row, and the tables become nested lists with one row per channel.
Support::Result<PacketList> CreateLocalPacket(std::span<const float> sig, std::span<const int32_t> sigInfo,
                                              std::span<const float> stats, const MetaE& metaE, int numSigs,
                                              int numChannels, bool DTW) {
  // The offset of type `numSigs`, one past the last type read, serves as the length the arrays
  // must have, so the slices taken in the loop stay inside them.
  if (numSigs < 0 || numChannels < 1 || static_cast<std::size_t>(numSigs) > metaE.size() ||
      static_cast<std::size_t>(numSigs) > sigInfo.size() ||
      Signature::sigOffset(numSigs, 0, numChannels) > sig.size() ||
      Signature::statsOffset(numSigs, 0, numChannels) > stats.size())
    return Support::Error::failure("CreateLocalPacket: " + std::to_string(numSigs) + " types do not fit the arrays");
  PacketList out;
  for (int i = 0; i < numSigs; ++i) {
    const MetaRow& row = metaE[static_cast<std::size_t>(i)];
    if (row.size() < kMetaColumns)
      return Support::Error::failure("CreateLocalPacket: meta row " + std::to_string(i) + " is short");
    // Normal becomes a packet only with `DTW` set. Skipping it does not shift the others, since
    // `i` still counts every slot.
    if (row[kMetaID] == "0" && !DTW) continue;
    // Only the used part of a channel's slot is copied. The clamp keeps a stored length that is
    // negative or too large from reaching into the next channel.
    const int len = std::clamp<int>(sigInfo[static_cast<std::size_t>(i)], 0, Signature::kMaxOfWavePeriod);
    nlohmann::json signature = nlohmann::json::array(), st = nlohmann::json::array();
    for (int c = 0; c < numChannels; ++c) {
      const auto s = sig.subspan(Signature::sigOffset(i, c, numChannels), static_cast<std::size_t>(len));
      signature.push_back(std::vector<float>(s.begin(), s.end()));
      const std::size_t b = Signature::statsOffset(i, c, numChannels);
      st.push_back(std::vector<float>{stats[b], stats[b + 1]});
    }
    out.push_back({{"ID", row[kMetaID]},
                   {"FriendlyName", row[kMetaFriendlyName]},
                   {"TroubleshootingSteps", row[kMetaTroubleshootingSteps]},
                   {"WaveCount", row[kMetaWaveCount]},
                   {"CloudVerified", row[kMetaCloudVerified]},
                   {"isignored", row[kMetaIsIgnored]},
                   {"statsCoeff", row[kMetaStatsCoeff]},
                   {"Signature", std::move(signature)},
                   {"Stats", std::move(st)}});
  }
  return out;
}

// Replaces the whole model except slot 0 with the packets. It works in two phases: everything that
// can fail is checked, and the new rows and tables are prepared in `types`; only then are the
// arrays and `metaE` written. An error therefore leaves the old model as it was, and new checks
// belong before the first fill.
Support::Status PacektToPointers(const PacketList& packet, Signature::ROOTCAUSE_LOCAL& arrays, MetaE& metaE,
                                 int numChannels, bool disabled) {
  Logger::InfoLogger.Print("PacektToPointer: packet: " + packetLogText(nlohmann::json(packet)) + "\n");
  if (numChannels < 1) return Support::Error::failure("PacektToPointers: no channels");
  // The number of types that fit into every array, so the smallest one decides. Slot 0 counts too:
  // with 10 slots, at most 9 packets are accepted.
  const std::size_t typeSlots =
      std::min({arrays.signature.size() / (static_cast<std::size_t>(numChannels) * Signature::kMaxOfWavePeriod),
                arrays.stats.size() / (static_cast<std::size_t>(numChannels) * 2), arrays.signatureInfo.size(),
                arrays.meta.size()});
  if (packet.size() + 1 > typeSlots)
    return Support::Error::failure("PacektToPointers: " + std::to_string(packet.size()) + " types for " +
                                   std::to_string(typeSlots) + " slots");
  std::vector<int64_t> ids;
  for (const auto& p : packet) {
    if (auto st = validatePacket(p, numChannels); !st)
      return Support::Error::failure("PacektToPointers: packet " + Logger::outside_text(packets::idText(p)) + ": " +
                                     st.error().text);
    if (std::find(ids.begin(), ids.end(), *packets::packetID(p)) != ids.end())
      return Support::Error::failure("PacektToPointers: two packets with the ID " + packets::idText(p));
    ids.push_back(*packets::packetID(p));
  }
  // Rows and slots of the new model, before sorting: Normal, then one per
  // packet in packet order.
  struct Type {
    MetaRow row;
    FloatTable sig, stats;
    int32_t count;
  };
  std::vector<Type> types;
  for (const auto& p : packet) {
    const std::string id = packets::idText(p);
    // Points into `metaE`, which is why the old rows must stay unchanged until `rebuilt` replaces
    // them at the end.
    const MetaRow* known = nullptr;
    for (std::size_t r = 1; r < metaE.size(); ++r) {
      if (!metaE[r].empty() && metaE[r][kMetaID] == id) known = &metaE[r];
    }
    // A value sent with the packet wins. Without one, a type already in `metaE` keeps its mark,
    // and a new type gets "1", or "0" when `disabled` is set.
    std::string verified;
    if (p.contains("CloudVerified")) {
      verified = InterToString(packetValue(p, "CloudVerified"));
    } else if (!known) {
      verified = disabled ? "0" : "1";
    } else {
      verified = known->size() > kMetaCloudVerified ? (*known)[kMetaCloudVerified] : "0";
    }
    MetaRow row{id,
                InterToString(packetValue(p, "WaveCount")),
                InterToString(packetValue(p, "FriendlyName")),
                InterToString(packetValue(p, "TroubleshootingSteps")),
                verified,
                InterToString(packetValue(p, "isignored")),
                InterToString(packetValue(p, "statsCoeff"))};
    // InterToString gives "" for a JSON floating-point number, so a coefficient sent that way has
    // to be turned into text here.
    if (row[kMetaStatsCoeff].empty()) row[kMetaStatsCoeff] = packets::coeffText(packets::statsCoeffOf(p));
    const int64_t count = InterToInt(packetValue(p, "WaveCount"));
    // Both tables decoded in validatePacket above, so value() has a result to return.
    types.push_back({std::move(row), InterTo2DFloat(packetValue(p, "Signature")).value(),
                     InterTo2DFloat(packetValue(p, "Stats")).value(),
                     static_cast<int32_t>(std::clamp<int64_t>(count, 0, INT32_MAX))});
  }
  // Slots follow the numeric ID: packets with the IDs 12, 3 and -1 end up in slots 3, 2 and 1.
  // Rows and tables sit in one Type, so they move together and keep the same index.
  std::stable_sort(types.begin(), types.end(), [](const Type& a, const Type& b) {
    return decimalValue(a.row[kMetaID]).value_or(0) < decimalValue(b.row[kMetaID]).value_or(0);
  });

  // An existing first row is kept with all its texts; a new one is made only when there are no
  // rows at all.
  MetaRow normal = metaE.empty() ? newMetaRow("0", arrays.meta[0], "Normal") : metaE.front();
  MetaE rebuilt{std::move(normal)};
  // Slots are cleared up to the end of the arrays, not just for the new types. Otherwise a shorter
  // signature would keep the tail of the old one, and a smaller model would leave old types
  // behind.
  for (std::size_t t = 1; t < typeSlots; ++t) {
    std::fill_n(arrays.signature.begin() + static_cast<std::ptrdiff_t>(Signature::sigOffset(static_cast<int>(t), 0, numChannels)),
                static_cast<std::size_t>(numChannels) * Signature::kMaxOfWavePeriod, 0.0f);
    std::fill_n(arrays.stats.begin() + static_cast<std::ptrdiff_t>(Signature::statsOffset(static_cast<int>(t), 0, numChannels)),
                static_cast<std::size_t>(numChannels) * 2, 0.0f);
    arrays.signatureInfo[t] = 0;
    arrays.meta[t] = 0;
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    const int t = static_cast<int>(i + 1);
    for (int c = 0; c < numChannels; ++c) {
      const auto& s = types[i].sig[static_cast<std::size_t>(c)];
      std::copy(s.begin(), s.end(), arrays.signature.begin() + static_cast<std::ptrdiff_t>(Signature::sigOffset(t, c, numChannels)));
      const std::size_t b = Signature::statsOffset(t, c, numChannels);
      arrays.stats[b] = types[i].stats[static_cast<std::size_t>(c)][0];
      arrays.stats[b + 1] = types[i].stats[static_cast<std::size_t>(c)][1];
    }
    // One length stands for all channels of the type, which works because tableShape refuses rows
    // of different lengths.
    arrays.signatureInfo[static_cast<std::size_t>(t)] = static_cast<int32_t>(types[i].sig.front().size());
    arrays.meta[static_cast<std::size_t>(t)] = types[i].count;
    rebuilt.push_back(std::move(types[i].row));
  }
  // Counts Normal as well: three packets give 4.
  arrays.length[Signature::E_RC_SINGATUREINFO_LEN] = static_cast<int32_t>(packet.size() + 1);
  metaE = std::move(rebuilt);
  return {};
}

// Gives each type with a negative temporary ID a permanent one, in its meta row and its local
// packet together, so the two still match by ID. Returns the new IDs and those of the other rows
// whose CloudVerified is "0", in row order. A type without a local packet keeps its temporary ID
// and is not returned.
std::vector<int64_t> CreateRealID(MetaE& metaE, PacketList& localPacket, const PacketList& cloudPacket) {
  // Starting from 0 keeps negative IDs out of the maximum. With 7 as the largest packet ID and 8
  // and 9 free, two temporary types become 8 and 9.
  int64_t maxID = 0;
  std::vector<int64_t> used;
  for (const PacketList* list : {&cloudPacket, static_cast<const PacketList*>(&localPacket)})
    for (const auto& p : *list) {
      used.push_back(InterToInt(packetValue(p, "ID")));
      maxID = std::max(maxID, used.back());
    }
  for (const auto& row : metaE)
    if (!row.empty()) used.push_back(decimalValue(row[kMetaID]).value_or(0));
  std::vector<int64_t> result;
  for (std::size_t r = 1; r < metaE.size(); ++r) {
    MetaRow& row = metaE[r];
    if (row.size() < kMetaColumns) continue;
    const int64_t id = decimalValue(row[kMetaID]).value_or(0);
    if (id < 0) {
      auto it = std::find_if(localPacket.begin(), localPacket.end(),
                             [&](const Packet& p) { return packets::idText(p) == row[kMetaID]; });
      if (it == localPacket.end()) {
        Logger::ErrorLogger.Print("CreateRealID: type " + Logger::outside_text(row[kMetaID]) +
                                  " has no local packet; left out");
        continue;
      }
      // Numbered upward from the largest ID; past the range the smallest
      // free ID is taken, so that a new ID never leaves it or meets one in use.
      const auto next = nextTypeID(maxID, used);
      if (!next) {
        Logger::ErrorLogger.Print("CreateRealID: type " + Logger::outside_text(row[kMetaID]) +
                                  " left out: every type ID up to " + std::to_string(kMaxTypeID) + " is in use");
        continue;
      }
      // Both are updated at once, so that the next temporary type in this loop cannot be given the
      // same number.
      maxID = std::max(maxID, *next);
      used.push_back(*next);
      const std::string fresh = std::to_string(*next);
      row[kMetaID] = fresh;
      row[kMetaFriendlyName] = "Type " + fresh;
      (*it)["ID"] = fresh;
      (*it)["FriendlyName"] = "Type " + fresh;
      result.push_back(*next);
    } else if (row[kMetaCloudVerified] == "0") {
      result.push_back(id);
    }
  }
  return result;
}

// Copies the packets whose ID is in `toKeep`, in their old order. IDs are compared as integers, so
// "07" matches 7, and an ID that cannot be read counts as 0.
PacketList RemoveUnchangedMessages(const PacketList& packet, std::span<const int64_t> toKeep) {
  PacketList out;
  for (const auto& p : packet) {
    const int64_t id = InterToInt(packetValue(p, "ID"));
    if (std::find(toKeep.begin(), toKeep.end(), id) != toKeep.end()) out.push_back(p);
  }
  return out;
}

std::pair<PacketList, bool> GetSinglePacket(PacketList& packet, const std::string& id) {
  for (auto& p : packet) {
    // A packet that is no object has the ID text "", which an empty `id` would match; the object
    // test keeps the assignment by key from being applied to it.
    if (p.is_object() && packets::idText(p) == id) {
      // Set in the caller's list before the copy is made, so the list and the returned packet both
      // carry the mark.
      p["CloudVerified"] = "1";
      return {PacketList{p}, true};
    }
  }
  return {{}, false};
}

// The types leave the lists first, then their folders are removed one after another. The first
// folder that fails ends the call with its error, when the lists have already lost all dropped
// types. True means that at least one type was dropped.
Support::Result<bool> CheckForDelete(const fs::path& root, PacketList& localPacket, const PacketList& cloudPacket,
                                     MetaE& metaE, const std::string& groupID, bool disabled) {
  auto dropped = DropUnlistedTypes(localPacket, cloudPacket, metaE, disabled);
  if (!dropped) return dropped.error();
  for (const auto& id : dropped.value())
    if (auto st = LocalRCFileDelete(root, groupID, id); !st) return st.error();
  return !dropped.value().empty();
}

// Removes types marked "1" whose ID the cloud list does not hold; rows with another mark stay. An
// empty cloud list thus drops every verified type after row 0. The engine arrays are not touched,
// so rows behind a dropped one no longer line up with their slots until the arrays are rebuilt.
Support::Result<std::vector<std::string>> DropUnlistedTypes(PacketList& localPacket, const PacketList& cloudPacket,
                                                            MetaE& metaE, bool disabled) {
  std::vector<std::string> dropped;
  if (disabled) return dropped;
  // Runs before any removal, so a short row is reported while both lists are still complete.
  for (std::size_t r = 1; r < metaE.size(); ++r)
    if (metaE[r].size() <= kMetaCloudVerified) return Support::Error::failure("CheckForDelete: short meta row");
  for (std::size_t r = 1; r < metaE.size();) {
    const MetaRow& row = metaE[r];
    Logger::Info("CFD: CloudVerified?", Logger::outside_text(row[kMetaCloudVerified]),
                 Logger::outside_text(row[kMetaID]));
    if (row[kMetaCloudVerified] != "1") {
      ++r;
      continue;
    }
    bool found = false;
    for (const auto& c : cloudPacket) {
      const bool same = packets::idText(c) == row[kMetaID];
      Logger::Info("CFD: MatchIDs?", packetLogText(packetValue(c, "ID")),
                   Logger::outside_text(row[kMetaID]), same ? "true" : "false");
      if (same) {
        Logger::Info("Found Packet");
        found = true;
        break;
      }
    }
    if (found) {
      ++r;
      continue;
    }
    // A copy, because `row` refers into `metaE` and is no longer valid for this type after the
    // erase.
    const std::string id = row[kMetaID];
    auto it = std::find_if(localPacket.begin(), localPacket.end(), [&](const Packet& p) {
      const auto& v = packetValue(p, "ID");
      return v.is_string() && v.get_ref<const std::string&>() == id;
    });
    if (it != localPacket.end()) localPacket.erase(it);
    // `r` is not advanced here: the next row moves into this place and is examined in the next
    // round.
    metaE.erase(metaE.begin() + static_cast<std::ptrdiff_t>(r));
    dropped.push_back(id);
  }
  return dropped;
}

// Deletes the folder of one type with everything in it. Normal is left alone and counts as
// success, and so does a folder that does not exist, since remove_all does not treat that as an
// error.
Support::Status LocalRCFileDelete(const fs::path& root, const std::string& groupID, const std::string& rc_id) {
  if (rc_id == "0" || rc_id == "Normal") return {};
  // Both texts become parts of a path that is deleted recursively. Something like ".." would lead
  // out of the types folder, so only decimal numbers go on.
  if (!decimalValue(groupID) || !decimalValue(rc_id))
    return Support::Error::failure("LocalRCFileDelete: group " + Logger::outside_text(groupID) + " type " +
                                   Logger::outside_text(rc_id) + " is not a type of the store");
  const fs::path path = root / "data" / "roots" / groupID / "types" / rc_id;
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) {
    Logger::ErrorLogger.Print("LocalRCFileDelete remove failed: " + path.string() + " " + ec.message());
    return Support::Error::failure("remove " + path.string() + ": " + ec.message());
  }
  Logger::InfoLogger.Print("LocalRCFileDelete removed: " + path.string());
  return {};
}

// Ascending by numeric ID, with unreadable IDs counted as 0. The sort is not stable, so packets
// with equal IDs may change places.
void ReorderPacketByID(PacketList& packet) {
  std::sort(packet.begin(), packet.end(), [](const Packet& a, const Packet& b) {
    return InterToInt(packetValue(a, "ID")) < InterToInt(packetValue(b, "ID"));
  });
}

}  // namespace Analyra::fileIO
