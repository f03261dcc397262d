// Loading a stored group model into the signature library's arrays, and
// the refusals of models beyond the limits.
#include <gtest/gtest.h>

#include "rootcause/fileIO/GroupModel.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/MetaRows.h"
#include "rootcause/fileIO/StoreCsv.h"
#include "rootcause/fileIO/Writers.h"
#include "rootcause/tests/HostileStats.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::fileIO;
namespace Sig = Analyra::Signature;

// Builds a small group model on disk, damages it in one way per case and checks what
// loadGroupModel makes of it. The fixture writes a Normal type and types 4 and 11 whose cell
// values follow from type, row and column, so an expected array value can be worked out by hand.
// Three outcomes are told apart: a model that loads, a model that loads without a skipped type and
// logs a warning, and a refusal whose error names the cause. Cases share one temporary folder, so
// each loop removes the previous damage and calls SetUp again before it spoils the model.
std::string rows(int count, int width, float base) {
  std::string out;
  for (int r = 0; r < count; ++r) {
    for (int k = 0; k < width; ++k) {
      if (k) out += ",";
      // A cell is base + row + half its column: with base 11, row 3 and column 1 give 14.5.
      out += format4(base + r + k * 0.5f);
    }
    out += "\n";
  }
  return out;
}

// Holds the temporary store of group 6. Its channel list has four entries, and the signature and
// stats files need one row for each of them, which is why writeType is mostly called with 4 rows.
struct GroupModelFixture : ::testing::Test {
  TestSupport::TempDir dir{"rcmodel"};
  const std::vector<int32_t> channels{2, 5, 8, 9};
  // Folder and ID are separate arguments so that a case can make them disagree. The ID is also the
  // base of the signature values, which shows in the arrays which type a slot holds, while the
  // stats values are the same for each type.
  void writeType(const std::string& folder, const std::string& id, int sigRows, int width, int statsRows = 4,
                 int statsWidth = 2) {
    const std::string base = "data/roots/6/types/" + folder + "/";
    dir.write(base + "signature.csv", rows(sigRows, width, std::stof(id == "0" ? "0" : id)));
    dir.write(base + "stats.csv", rows(statsRows, statsWidth, 0.25f));
    dir.write(base + "meta.csv", id + ",3,Name " + id + ",,1,0,1.0\n");
  }
  // GoogleTest runs this before each test, and the table tests call it again themselves. It
  // overwrites its own files but deletes nothing, so a caller must first remove what an earlier
  // case has added.
  void SetUp() override {
    // The placeholder makes the waves folder exist while it holds no wave data.
    dir.write("data/roots/6/waves/.keep", "");
    writeType("Normal", "0", 4, 10);
    writeType("4", "4", 4, 12);
    writeType("11", "11", 4, 8);
  }
};

TEST_F(GroupModelFixture, ThreeTypesOfFourChannelsWithoutWaves) {
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  const auto& a = m.value().arrays;
  EXPECT_EQ(m.value().numSigs, 3);
  // The order is Normal, 4, 11: by number, as a sort by text would put 11 before 4. The two zeros
  // are the unused slots up to the cluster limit of 5.
  EXPECT_EQ(a.signatureInfo, (std::vector<int32_t>{10, 12, 8, 0, 0}));
  EXPECT_EQ(a.meta, (std::vector<int32_t>{3, 3, 3, 0, 0}));
  EXPECT_EQ(a.length[0], 0);
  // Slot 0 of length counts the waves and slot 1 the types, Normal included.
  EXPECT_EQ(a.length[1], 3);
  EXPECT_EQ(a.signature[Sig::sigOffset(2, 3, 4) + 1], 14.5f);  // type 11, channel 3, value 1
  // Type 11 has 8 values per row, so index 8 is the first one past its data and must stay 0.
  EXPECT_EQ(a.signature[Sig::sigOffset(2, 3, 4) + 8], 0.0f);
  // Type index 1 is folder 4; channel 2, column 1 gives 0.25 + 2 + 0.5 = 2.75.
  EXPECT_EQ(a.stats[Sig::statsOffset(1, 2, 4) + 1], 2.75f);
  EXPECT_EQ(m.value().metaE[2][0], "11");
  EXPECT_EQ(a.wavesInfo, std::vector<int32_t>(20, 0));
}

TEST_F(GroupModelFixture, WavesOfTheFirstChannelSetTheLengths) {
  // Wave files are numbered by the position of the channel, starting at 1, and not by the channel
  // numbers 2 and 5. Each line is one wave, and the waves may differ in length.
  dir.write("data/roots/6/waves/1Data.csv", "1,2,3\n4,5\n");
  dir.write("data/roots/6/waves/2Data.csv", "7,8,9\n6,6\n");
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  const auto& a = m.value().arrays;
  EXPECT_EQ(a.length[0], 2);
  EXPECT_EQ(a.wavesInfo[0], 3);
  EXPECT_EQ(a.wavesInfo[1], 2);
  // Channel index 1, wave index 1, value index 1: the second 6 in 2Data.csv.
  EXPECT_EQ(a.waves[Sig::waveOffset(1, 1) + 1], 6.0f);
}

TEST_F(GroupModelFixture, FoldersWithoutTheirThreeFilesAreSkippedWithAWarning) {
  namespace fs = std::filesystem;
  const fs::path types = dir.path() / "data/roots/6/types";
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures only, so the fixture and the types
    // path are passed in as arguments.
    void (*spoil)(GroupModelFixture&, const fs::path&);
    const char* folder;
    const char* lacks;
  } cases[] = {
      {"a new type cut short before its meta", [](GroupModelFixture& f, const fs::path& t) {
         f.writeType("-1", "-1", 4, 5);
         fs::remove(t / "-1/meta.csv");
       }, "-1", "meta.csv"},
      {"a new type with its signature only", [](GroupModelFixture& f, const fs::path& t) {
         f.writeType("-1", "-1", 4, 5);
         fs::remove(t / "-1/stats.csv");
         fs::remove(t / "-1/meta.csv");
       }, "-1", "stats.csv, meta.csv"},
      {"a removal cut short", [](GroupModelFixture&, const fs::path& t) { fs::remove(t / "4/signature.csv"); },
       "4", "signature.csv"},
      {"an empty folder", [](GroupModelFixture&, const fs::path& t) { fs::create_directories(t / "-2"); }, "-2",
       "signature.csv, stats.csv, meta.csv"},
      {"a file among the folders", [](GroupModelFixture& f, const fs::path&) {
         f.dir.write("data/roots/6/types/12", "x");
       }, "12", "signature.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp would leave planted entries such as -1, -2 or the file 12 in place, and they would add
    // warnings to the next case.
    fs::remove_all(types);
    SetUp();
    c.spoil(*this, types);
    ::testing::internal::CaptureStdout();
    auto m = loadGroupModel(dir.path(), 6, channels, 5);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m.ok()) << m.error().text;
    // Type 4 belongs to the three stored types, so spoiling it leaves two. In the other cases the
    // incomplete entry comes on top of the three, and all of those still load.
    const bool removedOne = std::string(c.folder) == "4";
    EXPECT_EQ(m.value().numSigs, removedOne ? 2 : 3);
    // Meta rows and array slots are matched by index, so a skipped type must be left out of both.
    EXPECT_EQ(m.value().metaE.size(), static_cast<std::size_t>(m.value().numSigs));
    EXPECT_EQ(m.value().metaE.back()[0], "11");
    EXPECT_NE(log.find("[WARNING]: root-cause group 6: type folder " + (types / c.folder).string() +
                       " skipped: it has no " + c.lacks),
              std::string::npos)
        << log;
  }
}

TEST_F(GroupModelFixture, TypesWithStatisticsAPacketMayNotBringAreSkippedWithAWarning) {
  namespace fs = std::filesystem;
  const fs::path types = dir.path() / "data/roots/6/types";
  // The same table feeds the packet validator's test, which keeps the loader and validatePacket to
  // the same bounds and the same wording of the reason.
  for (const auto& h : RootCauseTest::kHostileStats) {
    SCOPED_TRACE(h.name);
    fs::remove_all(types);
    SetUp();
    // One channel's row of type 4 (as a synchronisation that took the
    // cloud's statistics unchecked stored it).
    dir.write("data/roots/6/types/4/stats.csv",
              rows(2, 2, 0.25f) + format4(h.mean) + "," + format4(h.deviation) + "\n" + rows(1, 2, 0.25f));
    ::testing::internal::CaptureStdout();
    // The spoiled stats.csv still has four rows of two numbers, so its shape is right and the
    // values alone cause the skip.
    auto m = loadGroupModel(dir.path(), 6, channels, 5);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m.value().numSigs, 2);
    ASSERT_EQ(m.value().metaE.size(), 2u);
    EXPECT_EQ(m.value().metaE[1][0], "11");
    // Type 11, 8 values wide, moves up into slot 1. A 12 here would mean that the skipped type 4
    // had left its length behind.
    EXPECT_EQ(m.value().arrays.signatureInfo[1], 8);
    EXPECT_NE(log.find("[WARNING]: root-cause group 6: type folder " + (types / "4").string() +
                       " skipped: its stats.csv holds statistics of no distance (" + h.says),
              std::string::npos)
        << log;
  }
  // The Normal type is the group's own training: it is never skipped.
  fs::remove_all(types);
  SetUp();
  dir.write("data/roots/6/types/Normal/stats.csv", "-0.5000,0.2500\n" + rows(3, 2, 0.25f));
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(m.value().numSigs, 3);
}

TEST_F(GroupModelFixture, LinksAmongTheTypeFoldersAreSkippedWithAWarningAndNeverWrittenThrough) {
  namespace fs = std::filesystem;
  const fs::path types = dir.path() / "data/roots/6/types";
  const fs::path outside = dir.path() / "outside";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& types, const fs::path& outside);
    const char* folder;
    const char* says;
  } cases[] = {
      {"a type folder that is a link", [](const fs::path& t, const fs::path& o) {
         // The folder is moved out and linked back under its old name, so its content is still
         // complete and readable. The skip can therefore come only from its being a link.
         fs::rename(t / "4", o / "4");
         fs::create_directory_symlink(o / "4", t / "4");
       }, "4", "it is a link"},
      {"a type file that is a link", [](const fs::path& t, const fs::path& o) {
         fs::rename(t / "4/signature.csv", o / "signature.csv");
         fs::create_symlink(o / "signature.csv", t / "4/signature.csv");
       }, "4", "its signature.csv is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(types);
    fs::remove_all(outside);
    fs::create_directories(outside);
    SetUp();
    c.plant(types, outside);
    // Takes a snapshot of path and content for each regular file outside the store, so that a
    // changed file and an added one both show up. Paths are made relative because dir.read starts
    // at the temporary folder.
    const auto before = [&] {
      std::vector<std::pair<std::string, std::string>> files;
      for (const auto& e : fs::recursive_directory_iterator(outside))
        if (e.is_regular_file()) files.emplace_back(e.path().string(), dir.read(fs::relative(e.path(), dir.path()).string()));
      return files;
    };
    // The snapshot must come after the planting, which itself moves files to the outside folder.
    const auto kept = before();
    ::testing::internal::CaptureStdout();
    auto m = loadGroupModel(dir.path(), 6, channels, 5);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m.value().numSigs, 2);
    EXPECT_EQ(m.value().metaE.back()[0], "11");
    EXPECT_NE(log.find("[WARNING]: root-cause group 6: type folder " + (types / c.folder).string() + " skipped: " +
                       c.says + ", which the store never follows"),
              std::string::npos)
        << log;
    // A save of the type (a cloud type of its ID adopted) writes nothing through a link.
    MetaE rows{{"0", "3", "Normal", "", "1", "0", "1.0"}, {"4", "3", "Name 4", "", "1", "0", "1.0"}};
    (void)WriteSigGo(dir.path(), m.value().arrays.signature, m.value().arrays.signatureInfo, 2, 4, 6, false, rows);
    (void)WriteMetaGo(dir.path(), rows, 6, false);
    // Slot 1 of the loaded arrays now holds type 11, 8 values wide, while the rows passed to the
    // writers call it type 4. A signature written through the link would thus replace the 12-value
    // rows outside and be noticed. The writers' results are dropped, as the files decide the test.
    EXPECT_EQ(before(), kept);
  }
}

TEST_F(GroupModelFixture, ANormalTypeWithoutItsThreeFilesIsNoModel) {
  // Other types that lack a file are skipped, but a group cannot do without Normal, so here the
  // whole load fails.
  std::filesystem::remove(dir.path() / "data/roots/6/types/Normal/meta.csv");
  EXPECT_FALSE(CheckModel(dir.path(), "6"));
  ::testing::internal::CaptureStdout();
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text.find("no complete Normal type"), std::string::npos) << m.error().text;
}

TEST_F(GroupModelFixture, FilesWithCarriageReturnLineEndsReadAsWritten) {
  // A model copied through an editor that ends lines in CR LF: the CR is
  // part of the line end, so the coefficient is 2.5 and not "2.5\r" (which
  // would read as 0 and refuse every cycle of the type).
  auto crlf = [](std::string text) {
    std::string out;
    for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  const std::string base = "data/roots/6/types/4/";
  dir.write(base + "signature.csv", crlf(rows(4, 12, 4)));
  dir.write(base + "stats.csv", crlf(rows(4, 2, 0.25f)));
  // The quoted name contains a line break of its own, so the reader cannot simply split the file
  // at line ends or strip each CR it meets.
  dir.write(base + "meta.csv", "4,3,\"Pump\r\nworn\",,1,0,2.5\r\n");
  auto m = loadGroupModel(dir.path(), 6, channels, 5);
  ASSERT_TRUE(m.ok()) << m.error().text;
  const MetaRow& row = m.value().metaE[1];
  EXPECT_EQ(row[kMetaStatsCoeff], "2.5");
  EXPECT_EQ(row[kMetaFriendlyName], "Pump\r\nworn");  // a quoted field keeps what it holds
  // Coefficients come in the order of the types: Normal, 4, 11.
  EXPECT_EQ(GetStatsCoeffSlice(m.value().metaE).value(), (std::vector<float>{1.0f, 2.5f, 1.0f}));
  EXPECT_EQ(m.value().arrays.signatureInfo[1], 12);
  // The last number of the last row stands right before a CR LF: 0.25 + 3 + 0.5 = 3.75.
  EXPECT_EQ(m.value().arrays.stats[Sig::statsOffset(1, 3, 4) + 1], 3.75f);

  // A coefficient that still is no number above 0 loads, with a line saying
  // what it will do.
  dir.write(base + "meta.csv", "4,3,x,,1,0,abc\n");
  ::testing::internal::CaptureStdout();
  auto warned = loadGroupModel(dir.path(), 6, channels, 5);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // A bad coefficient does not make the load fail; the log line is the only sign of it at this
  // point.
  ASSERT_TRUE(warned.ok());
  EXPECT_NE(log.find("statsCoeff abc is not a number above 0: every cycle matched to type 4 will be refused"),
            std::string::npos)
      << log;
}

TEST_F(GroupModelFixture, RefusesModelsBeyondTheLimits) {
  struct Case {
    const char* name;
    void (*spoil)(GroupModelFixture&);
    // The stored model has three types with Normal, so a limit of 2 is exceeded without further
    // damage, while 5 leaves room and lets the case's own fault be the cause.
    int clusterLimit;
    const char* inMessage;
  } cases[] = {
      {"more types than the limit", [](GroupModelFixture&) {}, 2, "cluster limit"},
      {"signature row of 31", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 31); }, 5, "4/signature.csv"},
      {"channels changed", [](GroupModelFixture& f) { f.writeType("11", "11", 3, 8); }, 5, "trained again"},
      // An empty file is named as such, not taken for a change of channels.
      {"an empty signature.csv", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/signature.csv", ""); }, 5,
       "4/signature.csv is empty; the group must be trained again"},
      {"an empty stats.csv", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/11/stats.csv", ""); }, 5,
       "11/stats.csv is empty"},
      {"stats rows of 3", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 8, 4, 3); }, 5, "4/stats.csv"},
      {"stats of other channels", [](GroupModelFixture& f) { f.writeType("4", "4", 4, 8, 5); }, 5, "trained again"},
      {"21 waves", [](GroupModelFixture& f) { f.dir.write("data/roots/6/waves/3Data.csv", rows(21, 3, 0)); }, 5,
       "3Data.csv"},
      {"wave of 31", [](GroupModelFixture& f) { f.dir.write("data/roots/6/waves/1Data.csv", rows(1, 31, 0)); }, 5,
       "1Data.csv"},
      {"not a number", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/stats.csv", "a,b\n"); }, 5,
       "4/stats.csv"},
      {"meta without a row", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/meta.csv", ""); }, 5,
       "meta row"},
      {"a value that is not finite", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/stats.csv", "nan,1\n" + rows(3, 2, 0)); },
       5, "4/stats.csv: row 1, field 1: not a number"},
      {"an infinite wave value", [](GroupModelFixture& f) { f.dir.write("data/roots/6/waves/1Data.csv", "1,inf\n"); },
       5, "1Data.csv: row 1, field 2: not a number"},
      // One type, one folder, one spelling of its ID.
      {"meta ID of another folder", [](GroupModelFixture& f) { f.writeType("4", "11", 4, 8); }, 5,
       "ID 11 is not the type ID its folder is named by"},
      {"meta ID with a leading zero", [](GroupModelFixture& f) {
         // Without this, folders 4 and 04 would stand side by side. Folder and meta ID agree here,
         // so it is the spelling with a leading zero that is refused.
         std::filesystem::remove_all(f.dir.path() / "data/roots/6/types/4");
         f.writeType("04", "04", 4, 8);
       }, 5, "ID 04 is not the type ID"},
      {"Normal with another ID", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/Normal/meta.csv", "-0,3,Normal,,1,0,1.0\n"); },
       5, "ID -0 is not the type ID"},
      {"WaveCount 5.0", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/meta.csv", "4,5.0,x,,1,0,1.0\n"); },
       5, "WaveCount 5.0 is not a whole number"},
      {"negative WaveCount", [](GroupModelFixture& f) { f.dir.write("data/roots/6/types/4/meta.csv", "4,-3,x,,1,0,1.0\n"); },
       5, "WaveCount -3 is not a whole number"},
      {"a folder name of control characters", [](GroupModelFixture& f) {
         for (const char* t : {"4", "11"}) std::filesystem::remove_all(f.dir.path() / "data/roots/6/types" / t);
         f.writeType("\x1b[2J\n4", "4", 4, 8);
       }, 5, "types/\\x1B[2J\\n4/meta.csv: ID 4 is not the type ID"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir.path() / "data/roots/6/types");
    SetUp();
    // SetUp does not clear the waves, so a bad 3Data.csv or 1Data.csv from one case would make the
    // following ones fail for the wrong reason.
    std::filesystem::remove_all(dir.path() / "data/roots/6/waves");
    dir.write("data/roots/6/waves/.keep", "");
    c.spoil(*this);
    auto m = loadGroupModel(dir.path(), 6, channels, c.clusterLimit);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_NE(m.error().text.find(c.inMessage), std::string::npos) << c.name << ": " << m.error().text;
    EXPECT_NE(m.error().text.find("group 6"), std::string::npos) << c.name;
    // Folder names end up in the error text, so control characters must arrive escaped: an ESC
    // byte as the four characters \x1B, a line break as \n.
    EXPECT_EQ(m.error().text.find_first_of("\x1b\n"), std::string::npos) << c.name;
  }
}

}  // namespace
