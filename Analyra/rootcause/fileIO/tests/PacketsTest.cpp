// Root-cause packets: value readers, building and writing back, numbering,
// picking and deleting types, validation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Logging_Core/OutsideText.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Packets.h"
#include "rootcause/tests/HostileStats.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::fileIO;
namespace Sig = Analyra::Signature;
using json = nlohmann::json;

Packet packet(json id, int rows = 2, int width = 3, float v = 1.0f) {
  json sig = json::array(), stats = json::array();
  for (int r = 0; r < rows; ++r) {
    sig.push_back(std::vector<float>(static_cast<std::size_t>(width), v + r));
    stats.push_back({0.5, 0.25});
  }
  return {{"ID", id},          {"FriendlyName", "n"}, {"TroubleshootingSteps", "s"}, {"WaveCount", "4"},
          {"isignored", "0"},  {"statsCoeff", "1.0"}, {"Signature", sig},           {"Stats", stats}};
}

MetaE normalOnly() { return {{"0", "9", "Normal", "", "0", "0", "1.0"}}; }

TEST(PacketValues, Readers) {
  EXPECT_EQ(InterToInt(json("12")), 12);
  EXPECT_EQ(InterToInt(json(12)), 12);
  EXPECT_EQ(InterToInt(json("abc")), 0);
  EXPECT_EQ(InterToInt(json(1.5)), 0);
  EXPECT_EQ(InterToInt(json()), 0);
  EXPECT_EQ(InterToString(json(12)), "12");
  EXPECT_EQ(InterToString(json(1.5)), "");
  EXPECT_EQ(InterToFloat32(json("2.5")).value(), 2.5f);
  EXPECT_EQ(InterToFloat32(json(2.5)).value(), 2.5f);
  EXPECT_EQ(InterToFloat32(json(2)).value(), 0.0f);
  EXPECT_FALSE(InterToFloat32(json("x1")).ok());
  EXPECT_EQ(InterTo2DFloat(json("[[1,2],[3]]")).value(), (FloatTable{{1, 2}, {3}}));
  EXPECT_EQ(InterTo2DFloat(json::parse("[[0.5]]")).value(), (FloatTable{{0.5f}}));
  EXPECT_TRUE(InterTo2DFloat(json(3)).value().empty());
  EXPECT_FALSE(InterTo2DFloat(json("[[1,")).ok());
  EXPECT_FALSE(InterTo2DFloat(json("[[\"a\"]]")).ok());
  EXPECT_TRUE(packetValue(json::array(), "ID").is_null());
}

TEST(PacketValues, OutsideTablesAndNumbersAreBounded) {
  // A table text nested past the shared depth bound is refused before any
  // tree is built from it.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto refused = InterTo2DFloat(json(deep));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("nested deeper than"), std::string::npos) << refused.error().text;
  EXPECT_EQ(InterTo2DFloat(json("[[1,2]]")).value(), (FloatTable{{1, 2}}));
  // Values a 32-bit float cannot hold are refused, not converted.
  struct Case {
    const char* name;
    json value;
  } beyond[] = {{"table value 1e300", json::parse("[[1e300]]")},
                {"table text value -1e39", json("[[1,-1e39]]")}};
  for (const auto& c : beyond) EXPECT_FALSE(InterTo2DFloat(c.value).ok()) << c.name;
  for (const json& v : {json(1e300), json("1e39"), json("nan"), json("inf")})
    EXPECT_FALSE(InterToFloat32(v).ok()) << v.dump();
  EXPECT_EQ(InterToFloat32(json(-3.5e38)).ok(), false);
  EXPECT_EQ(InterToFloat32(json(3.0e38)).value(), 3.0e38f);
}

TEST(Packets, ValidatorTable) {
  const int K = 2, CL = 3;
  auto nonFinite = packet("3");
  nonFinite["Stats"][1][0] = std::numeric_limits<double>::infinity();
  auto emptySig = packet("3");
  emptySig["Signature"] = json::array();
  auto zeroCoeff = packet("3");
  zeroCoeff["statsCoeff"] = "0";
  auto numberName = packet("3");
  numberName["FriendlyName"] = 5;
  auto with = [](const char* key, json value) {
    auto p = packet("3");
    p[key] = std::move(value);
    return p;
  };
  auto without = [](const char* key) {
    auto p = packet("3");
    p.erase(key);
    return p;
  };
  struct Case {
    const char* name;
    Packet p;
    bool ok;
  } cases[] = {
      // IDs: one spelling, within the range the cloud's group * 10000 + ID leaves.
      {"ID 9999", packet("9999"), true},
      {"ID -9999", packet(-9999), true},
      {"ID 007", packet("007"), false},
      {"ID -0", packet("-0"), false},
      {"ID +3", packet("+3"), false},
      {"ID 10000", packet("10000"), false},
      {"ID -10000 as an integer", packet(-10000), false},
      {"ID 2^63 - 1", packet(std::numeric_limits<int64_t>::max()), false},
      {"ID 2^64 - 1", packet(std::numeric_limits<uint64_t>::max()), false},
      {"ID 3.0", packet(3.0), false},
      // Wave counts are whole numbers.
      {"WaveCount 5.0", with("WaveCount", "5.0"), false},
      {"WaveCount 5.0 as a number", with("WaveCount", 5.0), false},
      {"WaveCount -1", with("WaveCount", "-1"), false},
      {"WaveCount 05", with("WaveCount", "05"), true},
      {"WaveCount 2^31", with("WaveCount", "2147483648"), false},
      {"WaveCount 2^31 - 1 as an integer", with("WaveCount", 2147483647), true},
      {"WaveCount 0", with("WaveCount", "0"), true},
      {"no WaveCount", without("WaveCount"), false},
      // Texts become meta columns; a meta.csv past the readers' bound would refuse the group.
      {"steps of the longest text", with("TroubleshootingSteps", std::string(kMaxPacketTextBytes, 's')), true},
      {"steps one byte longer", with("TroubleshootingSteps", std::string(kMaxPacketTextBytes + 1, 's')), false},
      {"a name past the bound", with("FriendlyName", std::string(2 * 1024 * 1024, 'n')), false},
      {"good, text ID", packet("3"), true},
      {"good, integer ID and JSON text tables", [] { auto p = packet(7); p["Signature"] = p["Signature"].dump(); return p; }(), true},
      {"K + 1 rows", packet("3", 3), false},
      {"a row of 31", packet("3", 2, 31), false},
      // One length per type in the arrays: the channels' rows share it.
      {"rows of two lengths", with("Signature", json::parse("[[1.0], [2.0, 2.0, 2.0]]")), false},
      {"empty Signature", emptySig, false},
      {"non-finite value", nonFinite, false},
      {"statsCoeff 0", zeroCoeff, false},
      {"ID 0", packet("0"), false},
      {"ID ../x", packet("../x"), false},
      {"name not a text", numberName, false},
      // Statistics are distances: a deviation below 0 or a value past the bound is no type's.
      {"Stats [1e30, -1]", with("Stats", json::parse("[[1e30, -1], [0.5, 0.25]]")), false},
      {"a deviation of -1", with("Stats", json::parse("[[0.5, -1], [0.5, 0.25]]")), false},
      {"a deviation of -0.0001", with("Stats", json::parse("[[0.5, 0.25], [0.5, -0.0001]]")), false},
      {"a deviation of 0", with("Stats", json::parse("[[0.5, 0], [0.5, 0.25]]")), true},
      {"a mean of 1e30", with("Stats", json::parse("[[1e30, 1], [0.5, 0.25]]")), false},
      {"a mean of -1e30", with("Stats", json::parse("[[-1e30, 1], [0.5, 0.25]]")), false},
      {"a deviation of 1e30", with("Stats", json::parse("[[0.5, 1e30], [0.5, 0.25]]")), false},
      {"mean and deviation at the bound", with("Stats", json::array({{kMaxStatsValue, kMaxStatsValue}, {0.5, 0.25}})), true},
      {"Stats as JSON text, deviation below 0", with("Stats", "[[0.5, -2], [0.5, 0.25]]"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validatePacket(c.p, K).ok(), c.ok) << c.name;
  for (const auto& h : RootCauseTest::kHostileStats) {
    auto st = validatePacket(with("Stats", json::array({{h.mean, h.deviation}, {0.5, 0.25}})), K);
    ASSERT_FALSE(st.ok()) << h.name;
    EXPECT_NE(st.error().text.find(h.says), std::string::npos) << h.name << ": " << st.error().text;
  }

  PacketList list{packet("3"), packet("../x"), packet("4")};
  ASSERT_TRUE(acceptPackets(list, K, CL, 1).ok());
  ASSERT_EQ(list.size(), 2u);  // the bad one alone is dropped
  // An ID is unique in a group: a later packet with a taken ID is dropped.
  PacketList twice{packet("3", K, 3, 1.0f), packet(3, K, 3, 2.0f), packet("4")};
  ASSERT_TRUE(acceptPackets(twice, K, CL, 1).ok());
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0]["Signature"][0][0], 1.0f);
  EXPECT_EQ(twice[1]["ID"], "4");
  list.push_back(packet("5"));
  EXPECT_FALSE(acceptPackets(list, K, CL, 1).ok());  // CL packets never fit
  EXPECT_EQ(list.size(), 3u);                         // refused, not truncated
}

TEST(Packets, CreateLocalPacket) {
  const int K = 2;
  auto a = Sig::makeRootCauseLocal(K, 3);
  a.signatureInfo = {2, 1, 0};
  a.signature[Sig::sigOffset(1, 1, K)] = 7.0f;
  a.stats[Sig::statsOffset(1, 1, K) + 1] = 0.5f;
  MetaE metaE = normalOnly();
  auto none = CreateLocalPacket(a.signature, a.signatureInfo, a.stats, metaE, 1, K);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  auto withNormal = CreateLocalPacket(a.signature, a.signatureInfo, a.stats, metaE, 1, K, true);
  ASSERT_EQ(withNormal.value().size(), 1u);
  EXPECT_EQ(withNormal.value()[0]["ID"], "0");
  metaE.push_back({"5", "2", "Pump", "steps", "1", "1", "2.0"});
  auto two = CreateLocalPacket(a.signature, a.signatureInfo, a.stats, metaE, 2, K);
  ASSERT_EQ(two.value().size(), 1u);
  const Packet& p = two.value()[0];
  EXPECT_EQ(p["ID"], "5");
  EXPECT_EQ(p["WaveCount"], "2");
  EXPECT_EQ(p["isignored"], "1");
  EXPECT_EQ(p["Signature"], json::parse("[[0.0],[7.0]]"));
  EXPECT_EQ(p["Stats"], json::parse("[[0.0,0.0],[0.0,0.5]]"));
  EXPECT_FALSE(CreateLocalPacket(a.signature, a.signatureInfo, a.stats, metaE, 3, K).ok());
}

TEST(Packets, PacektToPointersRebuildsRowsInOneOrder) {
  const int K = 2;
  auto a = Sig::makeRootCauseLocal(K, 4);
  MetaE metaE = normalOnly();
  metaE.push_back({"3", "1", "Three", "", "0", "0", "1.0"});
  metaE.push_back({"5", "1", "Five", "", "1", "0", "1.0"});
  a.signature[Sig::sigOffset(3, 0, K)] = 99.0f;  // a stale slot past the new model
  a.signatureInfo[3] = 5;
  // Packets in another order than the rows: 5 (known, no CloudVerified), 8 (new), 3 (known).
  PacketList list{packet("5", K, 4, 50.0f), packet(8, K, 2, 80.0f), packet("3", K, 3, 30.0f)};
  list[1]["WaveCount"] = 6;
  list[2]["CloudVerified"] = "1";
  for (bool disabled : {false, true}) {
    MetaE rows = metaE;
    auto arrays = a;
    ASSERT_TRUE(PacektToPointers(list, arrays, rows, K, disabled).ok());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(rows[1], (MetaRow{"3", "4", "n", "s", "1", "0", "1.0"}));
    EXPECT_EQ(rows[2], (MetaRow{"5", "4", "n", "s", "1", "0", "1.0"}));
    EXPECT_EQ(rows[3], (MetaRow{"8", "6", "n", "s", disabled ? "0" : "1", "0", "1.0"}));
    // Arrays follow the rows: type 1 is ID 3, type 2 is ID 5, type 3 is ID 8.
    EXPECT_EQ(arrays.signatureInfo, (std::vector<int32_t>{0, 3, 4, 2}));
    EXPECT_EQ(arrays.meta, (std::vector<int32_t>{0, 4, 4, 6}));
    EXPECT_EQ(arrays.signature[Sig::sigOffset(1, 1, K)], 31.0f);
    EXPECT_EQ(arrays.signature[Sig::sigOffset(2, 0, K)], 50.0f);
    EXPECT_EQ(arrays.signature[Sig::sigOffset(3, 0, K)], 80.0f);
    EXPECT_EQ(arrays.signature[Sig::sigOffset(3, 0, K) + 2], 0.0f);  // stale value cleared
    EXPECT_EQ(arrays.stats[Sig::statsOffset(3, 1, K) + 1], 0.25f);
    EXPECT_EQ(arrays.length[1], 4);
  }
  // Fewer packets clear the rows and slots past the new count.
  MetaE rows = metaE;
  auto arrays = a;
  ASSERT_TRUE(PacektToPointers({packet("5", K, 4)}, arrays, rows, K, false).ok());
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(arrays.signatureInfo[2], 0);
  EXPECT_EQ(arrays.length[1], 2);
  // A bad packet (K + 1 rows) changes nothing.
  MetaE untouched = metaE;
  auto same = a;
  EXPECT_FALSE(PacektToPointers({packet("5", K + 1)}, same, untouched, K, false).ok());
  EXPECT_EQ(untouched, metaE);
  EXPECT_EQ(same.signature, a.signature);
  EXPECT_FALSE(PacektToPointers({packet("4"), packet("5"), packet("6"), packet("7")}, same, untouched, K, false).ok());
  // Two packets of one ID would leave one folder for two types.
  EXPECT_FALSE(PacektToPointers({packet("5", K), packet(5, K)}, same, untouched, K, false).ok());
  EXPECT_EQ(untouched, metaE);
  EXPECT_EQ(same.signature, a.signature);
}

TEST(Packets, ANumericStatsCoeffReachesTheLibrary) {
  // The cloud may send the coefficient as a number: it is kept, written
  // into the meta row as a text the store reads back, and never becomes the
  // 0 that would refuse every cycle of the type.
  struct Case {
    const char* name;
    json coeff;
    const char* text;
  } cases[] = {{"float", 2.5, "2.5000"}, {"integer", 2, "2"}, {"text", "2.5", "2.5"},
               // Four decimals would read 0, or another value: the shortest text instead.
               {"small float", 0.00004, "0.00004"}, {"float of five decimals", 1.23456, "1.23456"}};
  const int K = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = packet("4", K);
    p["statsCoeff"] = c.coeff;
    EXPECT_TRUE(validatePacket(p, K).ok());
    auto a = Sig::makeRootCauseLocal(K, 3);
    MetaE rows = normalOnly();
    ASSERT_TRUE(PacektToPointers({p}, a, rows, K, false).ok());
    EXPECT_EQ(rows[1][kMetaStatsCoeff], c.text);
    EXPECT_EQ(GetStatsCoeffSlice(rows).value()[1], c.coeff.is_string() ? 2.5f : c.coeff.get<float>());
  }
}

TEST(Packets, PacektToPointersLogsAnyTextItIsGiven) {
  // Meta rows come from store files, so a name may hold any bytes; the log
  // line of the packets must not throw on them.
  const int K = 2;
  auto a = Sig::makeRootCauseLocal(K, 3);
  MetaE rows = normalOnly();
  PacketList list{packet("4", K)};
  list[0]["FriendlyName"] = std::string("Pump \xff\xfe worn");
  ASSERT_TRUE(PacektToPointers(list, a, rows, K, false).ok());
  EXPECT_EQ(rows[1][kMetaFriendlyName], "Pump \xff\xfe worn");
  // A packet list of any size gives a log line of a bounded size.
  const std::string line = packetLogText(json(std::string(3 * kMaxLoggedPacketBytes, 'a')));
  EXPECT_LT(line.size(), kMaxLoggedPacketBytes + 64);
  EXPECT_NE(line.find("more bytes"), std::string::npos);
}

// The log text is cut as it is written, and reads as the cut dump did: the
// first bytes of the whole dump, then how many more there were; a list
// reads as the JSON array of its packets.
TEST(Packets, LogTextIsTheCutDump) {
  auto cutDump = [](const json& v) {
    std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMaxLoggedPacketBytes) {
      const std::size_t total = text.size();
      text.resize(kMaxLoggedPacketBytes);
      text += "... (" + std::to_string(total - kMaxLoggedPacketBytes) + " more bytes)";
    }
    return Logger::outside_text(text);
  };
  PacketList small{packet("4", 3), packet("5", 3)};
  small[1]["FriendlyName"] = std::string("Pump \xff worn\n");
  PacketList large;
  for (int t = 0; t < 40; ++t) large.push_back(packet(std::to_string(t + 1), 50, 30, 1.0f + 0.1f * t));
  const PacketList none;
  for (const PacketList* list : std::initializer_list<const PacketList*>{&small, &large, &none}) {
    EXPECT_EQ(packetLogText(*list), cutDump(json(*list)));
    if (!list->empty()) {
      EXPECT_EQ(packetLogText(list->front()), cutDump(list->front()));
    }
  }
  EXPECT_NE(packetLogText(large).find("more bytes"), std::string::npos);
}

TEST(Packets, CreateRealIDNumbersTemporaryTypes) {
  MetaE metaE = normalOnly();
  metaE.push_back({"2", "1", "Two", "", "0", "0", "1.0"});
  metaE.push_back({"3", "1", "Three", "", "1", "0", "1.0"});
  metaE.push_back({"-1", "1", "Type -1", "", "0", "0", "1.0"});
  metaE.push_back({"-2", "1", "Type -2", "", "0", "0", "1.0"});
  metaE.push_back({"-3", "1", "Type -3", "", "0", "0", "1.0"});  // no local packet
  PacketList local{packet("2"), packet("3"), packet("-1"), packet("-2")};
  PacketList cloud{packet(7), packet(1)};
  auto ids = CreateRealID(metaE, local, cloud);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 8, 9}));
  EXPECT_EQ(metaE[3][0], "8");
  EXPECT_EQ(metaE[3][2], "Type 8");
  EXPECT_EQ(metaE[4][0], "9");
  EXPECT_EQ(metaE[4][2], "Type 9");
  EXPECT_EQ(metaE[5][0], "-3");
  EXPECT_EQ(local[2]["ID"], "8");
  EXPECT_EQ(local[3]["FriendlyName"], "Type 9");
  EXPECT_EQ(local[0]["ID"], "2");
  EXPECT_EQ(local[1], packet("3"));
}

TEST(Packets, CreateRealIDStaysWithinTheIDRange) {
  // The cloud already holds the last ID: new types take the smallest IDs
  // in use nowhere, never 10000 (which the cloud would read as the next
  // group's Normal type) nor a wrapped-around value.
  struct Case {
    const char* name;
    json cloudID;
    std::vector<int64_t> ids;
  } cases[] = {{"cloud at 9998", 9998, {9999, 1}},
               {"cloud at 9999", 9999, {1, 2}},
               {"cloud beyond every range", std::numeric_limits<int64_t>::max(), {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaE metaE = normalOnly();
    metaE.push_back({"-1", "1", "Type -1", "", "0", "0", "1.0"});
    metaE.push_back({"-2", "1", "Type -2", "", "0", "0", "1.0"});
    PacketList local{packet("-1"), packet("-2")};
    PacketList cloud{packet(c.cloudID)};
    EXPECT_EQ(CreateRealID(metaE, local, cloud), c.ids);
    EXPECT_EQ(metaE[1][0], std::to_string(c.ids[0]));
    EXPECT_EQ(local[1]["ID"], std::to_string(c.ids[1]));
  }
}

TEST(Packets, PickKeepAndReorder) {
  PacketList list{packet("4"), packet(2), packet("9")};
  auto [none, found] = GetSinglePacket(list, "5");
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(list[0].contains("CloudVerified"));
  auto [one, ok] = GetSinglePacket(list, "2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(one[0]["CloudVerified"], "1");
  EXPECT_EQ(list[1]["CloudVerified"], "1");
  const int64_t keep[] = {9, 2};
  auto kept = RemoveUnchangedMessages(list, keep);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["ID"], 2);
  ReorderPacketByID(list);
  EXPECT_EQ(InterToInt(list[0]["ID"]), 2);
  EXPECT_EQ(InterToInt(list[2]["ID"]), 9);
}

TEST(Packets, CheckForDeleteAndLocalDelete) {
  TestSupport::TempDir dir{"rcdelete"};
  for (auto t : {"Normal", "3", "4", "5"}) dir.write(std::string("data/roots/2/types/") + t + "/meta.csv", "x\n");
  MetaE metaE = normalOnly();
  metaE.push_back({"3", "1", "", "", "1", "0", "1.0"});
  metaE.push_back({"4", "1", "", "", "1", "0", "1.0"});
  metaE.push_back({"5", "1", "", "", "0", "0", "1.0"});
  PacketList local{packet("3"), packet("4"), packet("5")};
  const PacketList cloud{packet(4)};
  MetaE rows = metaE;
  PacketList l = local;
  EXPECT_FALSE(CheckForDelete(dir.path(), l, cloud, rows, "2", true).value());
  EXPECT_EQ(rows, metaE);
  auto removed = CheckForDelete(dir.path(), l, cloud, rows, "2", false);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][0], "4");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["ID"], "4");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/roots/2/types/3"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/roots/2/types/5"));

  EXPECT_TRUE(LocalRCFileDelete(dir.path(), "2", "Normal").ok());
  EXPECT_TRUE(LocalRCFileDelete(dir.path(), "2", "0").ok());
  EXPECT_FALSE(LocalRCFileDelete(dir.path(), "2", "../2").ok());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/roots/2/types/Normal"));
  EXPECT_TRUE(LocalRCFileDelete(dir.path(), "2", "5").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/roots/2/types/5"));
}

}  // namespace
