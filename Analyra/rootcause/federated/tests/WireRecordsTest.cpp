// The service's type records both ways: cloud IDs of the group, the keys
// that go and come, and which records of a list reply are kept, listed or
// make the reply no list.
#include <gtest/gtest.h>

#include "rootcause/federated/TableCodec.h"
#include "rootcause/federated/WireRecords.h"
#include "rootcause/tests/HostileStats.h"
#include "support/CloudServer.h"

namespace {

using namespace Analyra::federated;
using json = nlohmann::json;

// One channel of three samples, with one statistics row below to match it, so a record is sound
// unless a test spoils it on purpose.
const std::string kSig = encodeTable({{1, 2, 3}}).value();
const std::string kStats = encodeTable({{0.5f, 0.25f}}).value();

// The hash and the records are pasted in without escaping, so a caller can pass JSON escapes or
// broken records. No records give an empty Data list.
std::string reply(const std::vector<std::string>& records, const std::string& hash = "hash-1") {
  std::string data;
  for (const auto& r : records) data += (data.empty() ? "" : ",") + r;
  return R"({"HashID":")" + hash + R"(","Data":[)" + data + "]}";
}

// `sig` is the wire text and not a table, so that a test can pass one that does not decode.
std::string record(const std::string& id, const std::string& sig = kSig) {
  return TestSupport::cloudRecord(id, "pt-" + id, sig, kStats, "7");
}

TEST(WireRecords, AListOfTheGroupBecomesItsPacketsAndThePtidMap) {
  ListReply r = readListReply(reply({record("10003"), record("10012")}), 1);
  ASSERT_EQ(r.kind, ListReply::Kind::List) << r.why;
  EXPECT_EQ(r.hashID, "hash-1");
  ASSERT_EQ(r.packets.size(), 2u);
  // 10003 less 1 * 10000 is 3. The ID comes out as a number, while WaveCount stays the text that
  // was sent.
  EXPECT_EQ(r.packets[0]["ID"], 3);
  EXPECT_EQ(r.packets[1]["ID"], 12);
  for (const auto& p : r.packets) {
    EXPECT_EQ(p["CloudVerified"], "1");
    for (const char* gone : {"GroupID", "PTID", "ProfileID"}) EXPECT_FALSE(p.contains(gone)) << gone;
    EXPECT_EQ(p["Signature"], json::parse("[[1,2,3]]"));
    EXPECT_EQ(p["Stats"], json::parse("[[0.5,0.25]]"));
    EXPECT_EQ(p["WaveCount"], "7");
  }
  // The full cloud IDs are kept in the order of the reply, beside the packets, which hold only the
  // short ones.
  EXPECT_EQ(r.cloudIDs, (std::vector<std::string>{"10003", "10012"}));
  EXPECT_EQ(r.ptid, (std::map<std::string, std::string>{{"10003", "pt-10003"}, {"10012", "pt-10012"}}));
}

TEST(WireRecords, RecordsOfOtherGroupsAreLeftOutAndMalformedOnesStayListed) {
  // 20003 is group 2's, 10000 would be group 1's Normal, 19999 is the last
  // type of group 1; 10004's Signature does not decode, 10005's PTID is no
  // text: both stay listed, so that no local type is deleted for them.
  std::string noPtid = record("10005");
  // Ten characters are the eight of pt-10005 and its two quotes, so a bare number takes the place
  // of the text.
  noPtid.replace(noPtid.find("\"pt-10005\""), 10, "5");
  ListReply r = readListReply(reply({record("20003"), record("10000"), record("19999"), record("10004", "**"), noPtid}), 1);
  ASSERT_EQ(r.kind, ListReply::Kind::List) << r.why;
  ASSERT_EQ(r.packets.size(), 1u);
  // 19999 - 10000 = 9999, the highest type number a group can have; the next ID, 20000, belongs to
  // group 2.
  EXPECT_EQ(r.packets[0]["ID"], 9999);
  EXPECT_EQ(r.cloudIDs, (std::vector<std::string>{"19999", "10004", "10005"}));
  // A PTID that cannot be read gives an empty text and not a missing entry, so a lookup by a
  // listed ID still finds something.
  EXPECT_EQ(r.ptid, (std::map<std::string, std::string>{{"19999", "pt-19999"}, {"10004", "pt-10004"}, {"10005", ""}}));
  // One note for each record left out: 20003, 10000, 10004 and 10005.
  EXPECT_EQ(r.notes.size(), 4u);
  PacketList listed = listedIDs(r, 1);
  ASSERT_EQ(listed.size(), 3u);
  // The IDs are texts here, unlike those in the packets, and come in ascending order although the
  // reply began with 19999.
  EXPECT_EQ(listed[0]["ID"], "4");
  EXPECT_EQ(listed[2]["ID"], "9999");
}

TEST(WireRecords, RecordsWithoutTheirOtherMembersOrWithStatisticsOfNoDistanceAreLeftOutButListed) {
  const std::string full = record("10003");
  std::string noTables = R"({"ID":"10004","PTID":"pt-10004"})";
  std::string onlyID = R"({"ID":"10005"})";
  // Both values of this row are bad, the mean of 1e30 and the deviation of -1; the note checked
  // below names the mean.
  const std::string badStats = TestSupport::cloudRecord("10006", "pt-10006", kSig, encodeTable({{1e30f, -1}}).value(), "7");
  const std::string negative = TestSupport::cloudRecord("10007", "pt-10007", kSig, encodeTable({{0.5f, -0.1f}}).value(), "7");
  ListReply r = readListReply(reply({full, noTables, onlyID, badStats, negative}), 1);
  ASSERT_EQ(r.kind, ListReply::Kind::List) << r.why;
  ASSERT_EQ(r.packets.size(), 1u);
  EXPECT_EQ(r.packets[0]["ID"], 3);
  EXPECT_EQ(r.cloudIDs, (std::vector<std::string>{"10003", "10004", "10005", "10006", "10007"}));
  EXPECT_EQ(r.ptid.at("10005"), "");
  // One line for each record left out.
  ASSERT_EQ(r.notes.size(), 4u);
  // Notes follow the order of the records, and the two records without tables took the first two
  // places.
  EXPECT_NE(r.notes[2].find("record 10006 left out: Stats: a mean beyond"), std::string::npos) << r.notes[2];
  EXPECT_NE(r.notes[3].find("record 10007 left out: Stats: a standard deviation below 0"), std::string::npos)
      << r.notes[3];

  for (const auto& h : RootCauseTest::kHostileStats) {
    const std::string hostile =
        TestSupport::cloudRecord("10008", "pt-10008", kSig, encodeTable({{h.mean, h.deviation}}).value(), "7");
    // The sound record goes along each time, to show that a hostile neighbour costs only itself.
    ListReply one = readListReply(reply({full, hostile}), 1);
    ASSERT_EQ(one.kind, ListReply::Kind::List) << h.name << ": " << one.why;
    ASSERT_EQ(one.packets.size(), 1u) << h.name;
    EXPECT_EQ(one.cloudIDs, (std::vector<std::string>{"10003", "10008"})) << h.name;
    ASSERT_EQ(one.notes.size(), 1u) << h.name;
    EXPECT_NE(one.notes[0].find(std::string("record 10008 left out: ") + h.says), std::string::npos)
        << h.name << ": " << one.notes[0];
  }
}

// Null has a kind of its own because the pull asks again after it. One unreadable ID makes the
// whole reply no list, while other faults cost a single record: without its ID, nobody can tell
// which local type must be kept. An empty list is a valid list, and means that the cloud holds no
// types.
TEST(WireRecords, RepliesThatAreNoList) {
  const struct {
    const char* name;
    std::string body;
    ListReply::Kind kind;
  } cases[] = {
      {"null", "null", ListReply::Kind::Null},
      {"not JSON", "{\"Data\":[", ListReply::Kind::NoList},
      {"not an object", "[1]", ListReply::Kind::NoList},
      {"no Data", R"({"HashID":"h"})", ListReply::Kind::NoList},
      {"null Data", R"({"HashID":"h","Data":null})", ListReply::Kind::NoList},
      {"Data not a list", R"({"HashID":"h","Data":{"ID":"10003"}})", ListReply::Kind::NoList},
      {"Data of numbers", R"({"HashID":"h","Data":[1]})", ListReply::Kind::NoList},
      {"an ID that is not a number", reply({record("10003"), record("abc")}), ListReply::Kind::NoList},
      {"an ID that is a number, not a text", R"({"HashID":"h","Data":[{"ID":10003}]})", ListReply::Kind::NoList},
      // Every member is read through a checked lookup: a missing one is no value.
      {"a record without an ID", R"({"HashID":"h","Data":[{"PTID":"p"}]})", ListReply::Kind::NoList},
      {"a record without an ID after a good one", reply({record("10003"), R"({"PTID":"p"})"}), ListReply::Kind::NoList},
      {"an empty record", R"({"HashID":"h","Data":[{}]})", ListReply::Kind::NoList},
      {"a HashID with a line feed", reply({record("10003")}, "h\\r\\nX-Evil: 1"), ListReply::Kind::NoList},
      {"an empty list", reply({}), ListReply::Kind::List},
  };
  for (const auto& c : cases) {
    ListReply r = readListReply(c.body, 1);
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == ListReply::Kind::NoList) {
      // This holds even where a good 10003 came before the bad record: nothing of a refused reply
      // is handed on.
      EXPECT_TRUE(r.packets.empty() && r.ptid.empty()) << c.name;
      EXPECT_FALSE(r.why.empty()) << c.name;
    }
  }
}

TEST(WireRecords, TheSentRecordOfAPacket) {
  // Signature is given as a JSON array and Stats as JSON text, since a packet may hold a table in
  // either form and both must be encoded alike.
  const Packet p = {{"ID", "3"},          {"FriendlyName", "Leak"},        {"TroubleshootingSteps", "Tighten"},
                    {"WaveCount", 25},    {"CloudVerified", "1"},          {"isignored", "0"},
                    {"statsCoeff", "1.0"}, {"Signature", json::parse("[[1.5,2],[3,4]]")},
                    {"Stats", "[[0.5,0.1],[1,2]]"}, {"Extra", "kept"}};
  auto body = wireBody({p}, 2);
  ASSERT_TRUE(body) << body.error().text;
  // 2 * 10000 + 3; the short ID of the same record stands in the list checked next.
  EXPECT_EQ(body.value().cloudIDs, (std::vector<int64_t>{20003}));
  EXPECT_EQ(body.value().ids, (std::vector<int64_t>{3}));
  // The JSON library sorts the keys by bytes, so the two that begin in lower case come last.
  // CloudVerified is not sent, GroupID is added as a text, ID becomes a number, and the unknown
  // key Extra goes along unchanged.
  EXPECT_EQ(body.value().text,
            R"([{"Extra":"kept","FriendlyName":"Leak","GroupID":"2","ID":20003,"Signature":")" +
                encodeTable({{1.5f, 2}, {3, 4}}).value() + R"(","Stats":")" +
                encodeTable({{0.5f, 0.1f}, {1, 2}}).value() +
                R"(","TroubleshootingSteps":"Tighten","WaveCount":25,"isignored":"0","statsCoeff":"1.0"}])");
  // Only 1 to 9999 can be sent. 0 is the Normal type, and 10000 would give 2 * 10000 + 10000 =
  // 30000, an ID in group 3's range.
  for (const char* id : {"0", "-1", "10000", "abc"}) {
    Packet bad = p;
    bad["ID"] = id;
    EXPECT_FALSE(wireRecord(bad, 2)) << id;
  }
  // The text must be digits throughout and above 0. Group 214748 is too high: its last type would
  // be 2147489999, above the signed 32-bit maximum of 2147483647, while 214747 ends at 2147479999.
  for (const char* g : {"0", "-1", "", "1x", "+2", "214748"}) EXPECT_FALSE(cloudGroup(g)) << g;
  EXPECT_EQ(cloudGroup("214747").value(), 214747);
}

}  // namespace
