#pragma once
// The cloud's types of a group as a listing brings them, before any of
// them touches the group's model.

#include <string>

#include "rootcause/CloudClient.h"
#include "rootcause/fileIO/MetaRows.h"

namespace Analyra::rootcause {

// The packets of `listed` that may enter the arrays of a group of
// `numChannels` channels (fileIO::validatePacket), in their order; a packet
// that fails, or whose ID an earlier packet of the list has, is logged with
// the group and left out. The listing itself stays as it came: its IDs
// still count as listed (a type the cloud lists with a malformed record is
// never deleted for it) and as taken (no new type gets one of them).
fileIO::PacketList usableCloudTypes(const fileIO::PacketList& listed, int numChannels, int groupID);

// Every type `listing` names for group `groupID`: its packets, then an
// ID-only packet for each cloud ID of its root-id table that no packet
// has (a record the client left out as malformed). What the deletion check
// and the numbering of new types compare with.
fileIO::PacketList listedTypes(const CloudListing& listing, int groupID);

}  // namespace Analyra::rootcause
