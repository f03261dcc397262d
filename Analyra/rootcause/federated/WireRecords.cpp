/*
 * Translates between local type packets and the cloud's records, with group * kCloudIdFactor as
 * the offset between the two ID ranges. Outbound, wireBody passes its packets through wireRecord,
 * and one bad packet fails the whole body. Inbound, readListReply tells faults of the reply, which
 * end in no list, from faults of a single record, which leave out that record and add a note. The
 * group is taken as checked by cloudGroup beforehand; the conversions do not test its range again.
 */
#include "rootcause/federated/WireRecords.h"

#include "Support_Core/JsonRead.h"
#include "Support_Core/JsonWriter.h"
#include "Support_Core/NumberText.h"
#include "rootcause/federated/Https.h"
#include "rootcause/federated/TableCodec.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Packets.h"

namespace Analyra::federated {

namespace wire_records {
namespace {

// Negative IDs within the range pass here; wireRecord needs 1 or more and refuses them itself.
std::optional<int64_t> localTypeID(const nlohmann::json& v) {
  if (v.is_string()) return fileIO::typeIdValue(v.get_ref<const std::string&>());
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= -fileIO::kMaxTypeID && n <= fileIO::kMaxTypeID) return n;
  }
  return std::nullopt;
}

ListReply noList(std::string why) {
  ListReply r;
  r.why = std::move(why);
  return r;
}

}  // namespace
}  // namespace wire_records

// Group 214747 ends at cloud ID 2147479999, which fits a signed 32-bit number; group 214748 could
// reach 2147489999, past the limit of 2147483647.
Support::Result<int64_t> cloudGroup(std::string_view groupID) {
  const auto g = Support::parse_i64(groupID);
  // The test of the first character refuses a sign or a leading blank, whatever the parser itself
  // would accept.
  if (!g || groupID.empty() || groupID.front() < '0' || groupID.front() > '9' || g.value() < 1 ||
      g.value() > kMaxCloudGroup)
    return Support::Error::failure("group " + std::string(hasControl(groupID) ? "?" : groupID) +
                                   " has no cloud encoding (groups 1 to " + std::to_string(kMaxCloudGroup) + ")");
  return g.value();
}

Support::Result<Packet> wireRecord(const Packet& packet, int64_t group) {
  if (!packet.is_object()) return Support::Error::failure("a packet that is not an object");
  const auto id = wire_records::localTypeID(fileIO::packetValue(packet, "ID"));
  if (!id || *id < 1) return Support::Error::failure("a packet whose ID is not a type ID from 1 to 9999");
  Packet out = packet;
  out.erase("CloudVerified");
  for (const char* key : {"Signature", "Stats"}) {
    auto table = fileIO::InterTo2DFloat(fileIO::packetValue(packet, key));
    if (!table) return Support::Error::failure("type " + std::to_string(*id) + ": " + key + ": " + table.error().text);
    auto coded = encodeTable(table.value());
    if (!coded) return Support::Error::failure("type " + std::to_string(*id) + ": " + key + ": " + coded.error().text);
    out[key] = std::move(coded.value());
  }
  // Type 3 of group 2 becomes the number 20003, while the group goes out as the text "2".
  out["ID"] = group * kCloudIdFactor + *id;
  out["GroupID"] = std::to_string(group);
  return out;
}

Support::Result<WireBody> wireBody(const PacketList& packets, int64_t group) {
  WireBody body;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : packets) {
    auto record = wireRecord(p, group);
    if (!record) return record.error();
    // Read before the record is moved into the list below. The three outputs grow together, so an
    // index means the same type in each.
    const auto cloudID = record.value()["ID"].get<int64_t>();
    body.cloudIDs.push_back(cloudID);
    body.ids.push_back(cloudID - group * kCloudIdFactor);
    list.push_back(std::move(record.value()));
  }
  auto text = Support::write_json(list);
  if (!text) return text.error();
  body.text = std::move(text.value());
  return body;
}

ListReply readListReply(std::string_view body, int64_t group) {
  auto parsed = Support::read_json(body);
  if (!parsed) return wire_records::noList("the reply is not JSON: " + parsed.error().text);
  const nlohmann::json& doc = parsed.value();
  ListReply out;
  // Null has a kind of its own so that a caller can tell "ask again" from a reply that is broken.
  if (doc.is_null()) {
    out.kind = ListReply::Kind::Null;
    return out;
  }
  if (!doc.is_object()) return wire_records::noList("the reply is not an object");
  const auto data = doc.find("Data");
  if (data == doc.end() || data->is_null()) return wire_records::noList("the reply has no \"Data\"");
  if (!data->is_array()) return wire_records::noList("\"Data\" is not a list");
  // Checked over the whole list before a record is converted, so a bad entry at the end leaves no
  // partial result.
  for (const auto& r : *data)
    if (!r.is_object()) return wire_records::noList("\"Data\" holds an entry that is not an object");
  out.hashID = fileIO::InterToString(fileIO::packetValue(doc, "HashID"));
  // The client sends this value back in the "guid" header of a post, where a control character
  // would break the header.
  if (hasControl(out.hashID)) return wire_records::noList("the HashID holds a control character");

  const int64_t base = group * kCloudIdFactor;
  for (const auto& record : *data) {
    const auto& idValue = fileIO::packetValue(record, "ID");
    const auto cloudID = idValue.is_string() ? Support::parse_i64(idValue.get_ref<const std::string&>())
                                             : Support::Result<int64_t>(Support::Error::failure(""));
    if (!cloudID) return wire_records::noList("a record whose \"ID\" is not a decimal text");
    const std::string idText = idValue.get<std::string>();
    // Both ends are excluded: group 1 takes 10001 to 19999, which gives the local IDs 1 to 9999.
    if (!(cloudID.value() > base && cloudID.value() < base + kCloudIdFactor)) {
      out.notes.push_back("record " + idText + " is no type of group " + std::to_string(group) + "; left out");
      continue;
    }
    const auto& ptid = fileIO::packetValue(record, "PTID");
    // Noted before the tables are decoded, so a record dropped further down still counts as
    // listed. For a repeated ID the map keeps the first PTID.
    out.cloudIDs.push_back(idText);
    out.ptid.emplace(idText, ptid.is_string() ? ptid.get<std::string>() : std::string());

    Packet p = record;
    std::string problem;
    for (const char* key : {"Signature", "Stats"}) {
      const auto& v = fileIO::packetValue(record, key);
      auto table = v.is_string() ? decodeTable(v.get_ref<const std::string&>())
                                 : Support::Result<FloatTable>(Support::Error::failure("not a text"));
      // Keeps the first problem for the note; the failed table becomes an empty one and the loop
      // goes on.
      if (!table && problem.empty()) problem = std::string(key) + ": " + table.error().text;
      p[key] = table.value_or({});
    }
    p["ID"] = cloudID.value() - base;
    p.erase("GroupID");
    p.erase("PTID");
    p.erase("ProfileID");
    p["CloudVerified"] = "1";
    if (problem.empty() && !ptid.is_string()) problem = "PTID is not a text";
    if (problem.empty()) {
      // The record's own row count serves as the channel count for the validator; zero rows are
      // refused before it is called.
      const auto rows = static_cast<int>(fileIO::packetValue(p, "Signature").size());
      if (rows < 1) {
        problem = "Signature has no rows";
      } else if (auto st = fileIO::validatePacket(p, rows); !st) {
        problem = st.error().text;
      }
    }
    if (!problem.empty()) {
      out.notes.push_back("record " + idText + " left out: " + problem);
      continue;
    }
    out.packets.push_back(std::move(p));
  }
  out.kind = ListReply::Kind::List;
  return out;
}

PacketList listedIDs(const std::map<std::string, std::string>& ptid, int64_t group) {
  PacketList out;
  for (const auto& [cloudID, unused] : ptid) {
    // A key that is not a number is skipped; "10003" in group 1 gives "3".
    const auto v = Support::parse_i64(cloudID);
    if (v) out.push_back({{"ID", std::to_string(v.value() - group * kCloudIdFactor)}});
  }
  return out;
}

PacketList listedIDs(const ListReply& reply, int64_t group) { return listedIDs(reply.ptid, group); }

}  // namespace Analyra::federated
