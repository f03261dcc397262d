/*
 * Derives two packet lists from a cloud listing, one strict enough to merge from and one broad
 * enough to compare IDs with; both match IDs as text by a linear search.
 */
#include "rootcause/CloudTypes.h"

#include <algorithm>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "rootcause/federated/WireRecords.h"
#include "rootcause/fileIO/Packets.h"

namespace Analyra::rootcause {

fileIO::PacketList usableCloudTypes(const fileIO::PacketList& listed, int numChannels, int groupID) {
  fileIO::PacketList usable;
  std::vector<std::string> ids;
  for (const auto& p : listed) {
    const std::string id = fileIO::InterToString(fileIO::packetValue(p, "ID"));
    Support::Status st = fileIO::validatePacket(p, numChannels);
    // Only IDs of packets already kept count here, so a valid packet still gets in after an
    // invalid one with its ID: of three packets with ID 4, the first invalid, the second stays.
    if (st && std::find(ids.begin(), ids.end(), id) != ids.end())
      st = Support::Error::failure("an earlier cloud type of the list has its ID");
    if (!st) {
      Logger::ErrorLogger.Print("group " + std::to_string(groupID) + ": cloud type " + Logger::outside_text(id) +
                                " left out: " + st.error().text);
      continue;
    }
    ids.push_back(id);
    usable.push_back(p);
  }
  return usable;
}

fileIO::PacketList listedTypes(const CloudListing& listing, int groupID) {
  fileIO::PacketList out = listing.packets;
  std::vector<std::string> ids;
  for (const auto& p : out) ids.push_back(fileIO::InterToString(fileIO::packetValue(p, "ID")));
  // Packets come first and win over table entries: packets 3 and 5 with table IDs 5, 7, 7 give 3,
  // 5, 7.
  for (auto& p : federated::listedIDs(listing.ptid, groupID)) {
    const std::string id = fileIO::InterToString(fileIO::packetValue(p, "ID"));
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(id);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace Analyra::rootcause
