#pragma once
// The type records of the cloud service: the record a packet becomes on
// the way out (cloud ID g * 10000 + id, "GroupID" as text, encoded tables,
// no "CloudVerified"), and the list reply read back into packets.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/MetaRows.h"

namespace Analyra::federated {

using fileIO::Packet;
using fileIO::PacketList;

// A type's cloud ID is group * kCloudIdFactor + its ID.
inline constexpr int64_t kCloudIdFactor = 10000;
// Groups beyond this have no cloud IDs within 32 bits on the service side.
inline constexpr int64_t kMaxCloudGroup = 214747;

// The group of a groupID text: decimal, 1 to kMaxCloudGroup. Group 0 has no
// cloud encoding (its IDs would all be reduced modulo 0).
Support::Result<int64_t> cloudGroup(std::string_view groupID);

// The wire record of `packet` for `group`: the packet's keys, without
// "CloudVerified"; "Signature" and "Stats" encoded (TableCodec.h); "ID" the
// cloud ID as a number; "GroupID" the group in decimal. Errors: an ID that
// is not a type ID from 1 to 9999, a table that is not one or not finite.
Support::Result<Packet> wireRecord(const Packet& packet, int64_t group);

struct WireBody {
  std::string text;               // the JSON list, members in byte order (the shared writer)
  std::vector<int64_t> cloudIDs;  // in list order
  std::vector<int64_t> ids;       // the same, as the group's own IDs
};

// The request body of a post of `packets`.
Support::Result<WireBody> wireBody(const PacketList& packets, int64_t group);

// One list reply, read.
struct ListReply {
  enum class Kind { Null, NoList, List };
  Kind kind = Kind::NoList;
  std::string why;                          // NoList: what the reply lacked
  std::string hashID;
  PacketList packets;                       // the records that passed, IDs of the group
  std::map<std::string, std::string> ptid;  // every listed cloud ID -> its PTID ("" when it has none)
  std::vector<std::string> cloudIDs;        // the listed cloud IDs, reply order
  std::vector<std::string> notes;           // one line per record left out of `packets`
};

// Reads a list reply of `group`: the literal null; a JSON object whose
// "Data" is a list of objects (anything else: no list); a "HashID" without
// control characters. Each record's "ID" must be a decimal text (else the
// whole reply is no list); one outside g * 10000 < ID < g * 10000 + 10000
// is left out and not listed. A listed record becomes a packet with the
// group's ID, its tables decoded (an undecodable one is empty), "GroupID",
// "PTID" and "ProfileID" removed and "CloudVerified" "1", and is kept when
// it passes the packet validator for its own channel count.
ListReply readListReply(std::string_view body, int64_t group);

// The listed types of a reply as packets holding only their "ID" (text):
// what the deletion check compares with, so that a type whose cloud
// record was left out as malformed still counts as listed.
PacketList listedIDs(const ListReply& reply, int64_t group);
PacketList listedIDs(const std::map<std::string, std::string>& ptid, int64_t group);

}  // namespace Analyra::federated
