// The root-cause model store: listing order, the CSV dialect, meta rows,
// the model writers and readers, atomic replacement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/FileSizeLimit.h"
#include "support/TempDir.h"
#include "rootcause/fileIO/GroupModel.h"
#include "rootcause/fileIO/Listing.h"
#include "rootcause/fileIO/Readers.h"
#include "rootcause/fileIO/Writers.h"
#include "rootcause/signature/Records.h"

namespace {

using namespace Analyra::fileIO;
namespace Sig = Analyra::Signature;
using Strings = std::vector<std::string>;

// Each test works in its own temporary directory. The member order matters: root is initialised
// from dir, so dir has to be declared first. Both name the same place, which lets
// dir.read("data/roots/...") check what a call given root has written.
struct StoreFixture : ::testing::Test {
  TestSupport::TempDir dir{"rcstore"};
  fs::path root = dir.path();
  // CheckGroupModel creates a group's folders but fails when data/roots is absent, so the tests
  // that go through it need this folder first.
  void SetUp() override { fs::create_directories(root / "data/roots"); }
};

// Normal comes first and the rest is ordered by value, not as text, where "100" would stand before
// "20" and "3". A name that is no number passes beside Normal alone, but fails the whole list once
// a real number is there too.
TEST(StoreListing, OrderAndNonNumbers) {
  struct Case {
    Strings in;
    bool ok;
    Strings out;
  } cases[] = {
      {{"12", "Normal", "9", "-1"}, true, {"Normal", "-1", "9", "12"}},
      {{"Normal", "abc"}, true, {"Normal", "abc"}},
      {{"Normal", "abc", "12"}, false, {}},
      {{"3", "20", "100"}, true, {"3", "20", "100"}},
  };
  for (const auto& c : cases) {
    auto r = customSorting(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in.size();
    // A failed result has no list to compare; the assertion above has already tied r.ok() to c.ok.
    if (c.ok) {
      EXPECT_EQ(r.value(), c.out);
    }
  }
}

TEST_F(StoreFixture, ListingSkipsDotNamesAndCheckModel) {
  for (auto n : {"12", "Normal", "9", "-1", ".tmp"}) fs::create_directories(typesDir(root, 4) / n);
  auto names = IOReadDir(typesDir(root, 4));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (Strings{"Normal", "-1", "9", "12"}));
  EXPECT_FALSE(CheckModel(root, "4"));  // Normal has no signature yet
  // The group arrives as text and must be an ID, so one with a path step in it is refused.
  EXPECT_FALSE(CheckModel(root, "../4"));
  // A Normal type exists once all three of its files do.
  std::ofstream(typesDir(root, 4) / "Normal/signature.csv") << "1.0000\n";
  std::ofstream(typesDir(root, 4) / "Normal/stats.csv") << "1.0000,0.0000\n";
  EXPECT_FALSE(CheckModel(root, "4"));
  std::ofstream(typesDir(root, 4) / "Normal/meta.csv") << "0,2,Normal,,0,0,1.0\n";
  EXPECT_TRUE(CheckModel(root, "4"));
  // A new group gets its folders; the parent of data/roots must exist.
  auto g = CheckGroupModel(root, 7);
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g.value());
  EXPECT_TRUE(fs::is_directory(wavesDir(root, 7)));
  EXPECT_FALSE(CheckGroupModel(root / "missing", 7).ok());
}

TEST(StoreCsvDialect, RoundTripAndNumbers) {
  // One field holds a comma, quotes and a line break, which force quoting and doubled inner
  // quotes. The leading space, the empty field and the minus sign need none and must survive as
  // they are.
  CsvRow row{"a,b \"c\"\nd", " lead", "", "-1"};
  std::string text = csvRow(row);
  EXPECT_EQ(text, "\"a,b \"\"c\"\"\nd\", lead,,-1\n");
  // The added row has four fields like the first, so it passes the equal-width check, and it has
  // no final newline, so the last row must count without one.
  auto back = parseCsv(text + "x,y,z,w", true);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back.value().size(), 2u);
  EXPECT_EQ(back.value()[0], row);
  // The flag asks for the same number of fields in each row: two and then one fails with it and
  // passes without it.
  EXPECT_FALSE(parseCsv("a,b\nc\n", true).ok());
  EXPECT_TRUE(parseCsv("a,b\nc\n", false).ok());
  // Broken quoting fails even with the width check off: a quote inside a bare field, then a quoted
  // field that is not closed before the text ends.
  EXPECT_FALSE(parseCsv("a\"b\n", false).ok());
  EXPECT_FALSE(parseCsv("\"open\n", false).ok());
  // A row of one empty field reads back (not as an empty line, which the
  // reader skips).
  auto empty = parseCsv(csvRow({""}) + csvRow({"a"}), true);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), (std::vector<CsvRow>{{""}, {"a"}}));
  EXPECT_EQ(format4(-0.25f), "-0.2500");
  EXPECT_EQ(format4(1.5f), "1.5000");
}

TEST(StoreMetaRows, UpdateMetaEInitial) {
  const int32_t counts[] = {5, 6, 7};
  MetaE none;
  // The third argument is the number of types. Row i takes counts[i]; row 0 is Normal and row i
  // gets the ID -i, so the third row is "-2" with count 7.
  ASSERT_TRUE(UpdateMetaEInitial(counts, none, 3, false).ok());
  EXPECT_EQ(none, (MetaE{{"0", "5", "Normal", "", "0", "0", "1.0"},
                         {"-1", "6", "Type -1", "", "0", "0", "1.0"},
                         {"-2", "7", "Type -2", "", "0", "0", "1.0"}}));
  MetaE one{{"0", "1", "Normal", "steps", "1", "1", "2.0"}};
  // A row that exists keeps its name, steps, flags and coefficient; just its count changes, here
  // from 1 to 5. The two missing rows are appended behind it.
  ASSERT_TRUE(UpdateMetaEInitial(counts, one, 3, false).ok());
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], (MetaRow{"0", "5", "Normal", "steps", "1", "1", "2.0"}));
  EXPECT_EQ(one[1][0], "-1");
  EXPECT_EQ(one[2][0], "-2");
  MetaE skipped;
  // With the last flag set the call succeeds and adds no rows.
  ASSERT_TRUE(UpdateMetaEInitial(counts, skipped, 3, true).ok());
  EXPECT_TRUE(skipped.empty());

  // Class -1 answers 0 even with no rows at all, whereas class 3 has no counterpart among the
  // three rows and is an error, not a default.
  EXPECT_EQ(GetIsIgnored(-1.0f, {}).value(), 0);
  EXPECT_EQ(GetIsIgnored(0.0f, one).value(), 1);
  EXPECT_FALSE(GetIsIgnored(3.0f, one).ok());
  // The coefficients come from the last column in row order, so the 2.0 kept from the old row
  // leads the two new 1.0 values.
  EXPECT_EQ(GetStatsCoeffSlice(one).value(), (std::vector<float>{2.0f, 1.0f, 1.0f}));

  MetaE rows{{"9", "1", "a", "", "0", "0", "1.0"}, {"-1", "1", "b", "", "0", "0", "1.0"}, {"x", "1", "c", "", "0", "0", "1"}};
  // IDs sort by value, -1 before 9. The row whose ID is "x" is not dropped and ends up between
  // them, at index 1.
  sortMEByID(rows);
  EXPECT_EQ(rows[0][0], "-1");
  EXPECT_EQ(rows[2][0], "9");
  // One packet carries its ID as a number and the other as text, so MarkAsCV has to cope with both
  // forms in one list. It sets the flag in the matching meta row, column 4, and in the packet as
  // well.
  PacketList packets{{{"ID", 9}, {"CloudVerified", "0"}}, {{"ID", "4"}, {"CloudVerified", "0"}}};
  const int64_t ids[] = {9};
  ASSERT_TRUE(MarkAsCV(rows, ids, packets).ok());
  EXPECT_EQ(rows[2][4], "1");
  EXPECT_EQ(rows[0][4], "0");
  EXPECT_EQ(packets[0]["CloudVerified"], "1");
  EXPECT_EQ(packets[1]["CloudVerified"], "0");
}

TEST_F(StoreFixture, ModelWriteAndReadBack) {
  const int K = 3;
  auto local = Sig::makeRootCauseLocal(K, 5);
  // Signature lengths differ by type, 20 and 18, while the loop below fills 30 values for each. A
  // writer that ignored the length would produce longer rows.
  local.signatureInfo[0] = 20;
  local.signatureInfo[1] = 18;
  // Each value encodes its place: type 1, channel 1, position 1 gives 100 + 10 + 1 + 0.25 =
  // 111.25. A mixed-up offset would show as a wrong number.
  for (int t = 0; t < 2; ++t)
    for (int c = 0; c < K; ++c)
      for (int k = 0; k < 30; ++k) local.signature[Sig::sigOffset(t, c, K) + k] = t * 100 + c * 10 + k + 0.25f;
  for (int t = 0; t < 2; ++t)
    for (int c = 0; c < K; ++c) {
      // A negative mean shows the sign's text; a read passes over it in a
      // type other than Normal (no distance has one).
      local.stats[Sig::statsOffset(t, c, K)] = t == 0 ? -0.25f : 0.25f;
      local.stats[Sig::statsOffset(t, c, K) + 1] = 1.5f;
    }
  // The second type has index 1 in the arrays but ID 3 in its row, and its folder is named by the
  // ID. Its name holds a comma, quotes and a line break to send the CSV quoting through real
  // files.
  MetaE metaE{{"0", "4", "Normal", "", "0", "0", "1.0"}, {"3", "2", "Pump, \"worn\"\nout", "", "1", "0", "1.0"}};
  ASSERT_TRUE(CheckGroupModel(root, 2).ok());
  // The metadata goes last, because WriteMetaGo withholds the row of a type whose signature could
  // not be written.
  ASSERT_TRUE(WriteSigGo(root, local.signature, local.signatureInfo, 2, K, 2, false, metaE).ok());
  ASSERT_TRUE(WriteStatsGo(root, local.stats, 2, K, 2, false, metaE).ok());
  ASSERT_TRUE(WriteMetaGo(root, metaE, 2, false).ok());

  auto sig = GetModelInfo(root, "signature.csv", 2);
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  ASSERT_EQ(sig.value().size(), 6u);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(sig.value()[r].size(), 20u);
  for (int r = 3; r < 6; ++r) EXPECT_EQ(sig.value()[r].size(), 18u);
  // Rows run by type and then by channel, so row 4 is type 1, channel 1 (1 * 3 + 1).
  EXPECT_EQ(sig.value()[4][1], 111.25f);
  EXPECT_EQ(dir.read("data/roots/2/types/Normal/stats.csv"), "-0.2500,1.5000\n-0.2500,1.5000\n-0.2500,1.5000\n");
  EXPECT_EQ(dir.read("data/roots/2/types/3/stats.csv"), "0.2500,1.5000\n0.2500,1.5000\n0.2500,1.5000\n");
  std::string first = dir.read("data/roots/2/types/Normal/signature.csv");
  EXPECT_EQ(first.substr(0, first.find('\n')).substr(0, 15), "0.2500,1.2500,2");

  auto meta = GetMetaInfo(root, 2);
  ASSERT_TRUE(meta.ok()) << meta.error().text;
  EXPECT_EQ(meta.value().metaE, metaE);
  // The wave counts are column 1 of the meta rows, as numbers and in row order.
  EXPECT_EQ(meta.value().waveCounts, (std::vector<int32_t>{4, 2}));
  EXPECT_TRUE(RCIDinGroup(root, "2", "3").value());
  EXPECT_FALSE(RCIDinGroup(root, "2", "4").value());
  EXPECT_TRUE(GetOneModelInfo(root, "stats.csv", "3", "2").ok());

  // A value that is not finite is never written: the file keeps the last
  // model the readers take.
  const std::string statsBefore = dir.read("data/roots/2/types/3/stats.csv");
  auto spoilt = local;
  // The bad value sits on the last channel, so the writer has to check the whole type before it
  // replaces the file. The message names the array index, type 1, although the folder is 3.
  spoilt.stats[Sig::statsOffset(1, 2, K) + 1] = std::numeric_limits<float>::infinity();
  spoilt.signature[Sig::sigOffset(1, 0, K) + 4] = std::numeric_limits<float>::quiet_NaN();
  auto refusedStats = WriteStatsGo(root, spoilt.stats, 2, K, 2, false, metaE);
  ASSERT_FALSE(refusedStats.ok());
  EXPECT_NE(refusedStats.error().text.find("statistics of type 1 on channel 2"), std::string::npos);
  EXPECT_FALSE(WriteSigGo(root, spoilt.signature, spoilt.signatureInfo, 2, K, 2, false, metaE).ok());
  EXPECT_EQ(dir.read("data/roots/2/types/3/stats.csv"), statsBefore);
  ASSERT_TRUE(GetModelInfo(root, "signature.csv", 2).ok());

  // A meta row whose ID is no number never names a folder.
  MetaE bad{{"0", "4", "Normal", "", "0", "0", "1.0"}, {"../x", "2", "x", "", "0", "0", "1.0"}};
  EXPECT_FALSE(WriteMetaGo(root, bad, 2, false).ok());
  EXPECT_FALSE(WriteSigGo(root, local.signature, local.signatureInfo, 2, K, 2, false, bad).ok());
  EXPECT_FALSE(fs::exists(typesDir(root, 2) / "../x"));

  // Folders of types no row names any more go; Normal and named ones stay.
  fs::create_directories(typesDir(root, 2) / "-1");
  ASSERT_TRUE(RemoveUnlistedTypeFolders(root, 2, metaE).ok());
  EXPECT_FALSE(fs::exists(typesDir(root, 2) / "-1"));
  EXPECT_TRUE(fs::exists(typesDir(root, 2) / "3/meta.csv"));
  EXPECT_TRUE(fs::exists(typesDir(root, 2) / "Normal/meta.csv"));
}

TEST_F(StoreFixture, ReadersBuildNoPathFromATextThatIsNoID) {
  // A type or group that is no ID never builds a path, even where one
  // would lead to a readable file.
  for (const char* planted : {"data/roots/2/types/3/stats.csv", "data/roots/2/stats.csv",
                              "data/roots/2/types/stats.csv", "data/types/3/stats.csv",
                              "data/roots/2/types/3/x/stats.csv"})
    dir.write(planted, "1.0000,2.0000\n");
  // The valid pair is read first, which shows that the refusals below do not come from a missing
  // file.
  EXPECT_TRUE(GetOneModelInfo(root, "stats.csv", "3", "2").ok());
  // Joined as plain text, several of these would reach a planted file: type ".." leads to
  // data/roots/2/stats.csv, "3/x" to the one under types/3/x, and group ".." to
  // data/types/3/stats.csv. A refusal therefore has to come from the ID check.
  struct Escape {
    const char* type;
    const char* group;
  } escapes[] = {{"..", "2"}, {".", "2"}, {"", "2"}, {"3/x", "2"}, {"Normal/../3", "2"}, {"3", ".."}, {"3", "2/.."}};
  for (const auto& e : escapes)
    EXPECT_FALSE(GetOneModelInfo(root, "stats.csv", e.type, e.group).ok()) << e.type << " in " << e.group;
}

TEST_F(StoreFixture, FailedWriteKeepsThePreviousFile) {
  fs::create_directories(typesDir(root, 1) / "Normal");
  const fs::path file = typesDir(root, 1) / "Normal/meta.csv";
  ASSERT_TRUE(encrypt_N_write({{"0", "1", "Normal", "", "0", "0", "1.0"}}, file).ok());
  // The status is declared outside the block so that the size limit ends before the checks run.
  // The row is 20 bytes long, so a limit of 10 stops it halfway.
  Support::Status full;
  {
    TestSupport::FileSizeLimit disk(10);  // the disk fills up part way through the row
    full = encrypt_N_write({{"0", "2", "Normal", "", "0", "0", "1.0"}}, file);
  }
  EXPECT_FALSE(full.ok());
  // The old row, with count 1, is still complete: new content replaces the file as a whole or not
  // at all.
  EXPECT_EQ(dir.read("data/roots/1/types/Normal/meta.csv"), "0,1,Normal,,0,0,1.0\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), "meta.csv");  // no temporary left behind
}

TEST_F(StoreFixture, AWriteFollowsNoLinkPlantedBesideItsFile) {
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep me\n";
  const fs::path folder = typesDir(root, 1) / "Normal";
  fs::create_directories(folder);
  // The names a fixed-name writer would use, each a link out of the agent root.
  for (const char* name : {"meta.csv.tmp", ".meta.csv.tmp"}) fs::create_symlink(outside, folder / name);
  // Opening either planted name for writing would follow the link and overwrite outside.txt.
  ASSERT_TRUE(encrypt_N_write({{"0", "1", "Normal", "", "0", "0", "1.0"}}, folder / "meta.csv").ok());
  EXPECT_EQ(dir.read("outside.txt"), "keep me\n");
  EXPECT_EQ(dir.read("data/roots/1/types/Normal/meta.csv"), "0,1,Normal,,0,0,1.0\n");
  EXPECT_FALSE(fs::is_symlink(folder / "meta.csv"));
  // The integration header replaces its file, a link planted there included.
  fs::create_directories(root / "data/roots/integration");
  fs::create_symlink(outside, root / "data/roots/integration/result1.csv");
  ASSERT_TRUE(WriteIntegrationHeaderGo(root, 1).ok());
  EXPECT_EQ(dir.read("outside.txt"), "keep me\n");
  EXPECT_EQ(dir.read("data/roots/integration/result1.csv"), "InitRet,TaskRet,ClusterNum,WaveNum\n");
}

TEST_F(StoreFixture, AFullDiskBetweenANewTypesFilesLeavesTheGroupLoadable) {
  // Drill: a trained group learns a type while the disk is full. Its
  // waveform (30 values a channel) no longer fits, the small files still
  // would; every writer is called as the analysis step calls them.
  const int K = 2;
  auto local = Sig::makeRootCauseLocal(K, 5);
  // A value such as 1.2500 takes seven bytes with its separator. Normal's signature is 2 * 3 * 7 =
  // 42 bytes and fits the limit of 200 used below; the new type's is 2 * 30 * 7 = 420 and does
  // not.
  local.signatureInfo[0] = 3;
  local.signatureInfo[1] = 30;
  for (std::size_t i = 0; i < local.signature.size(); ++i) local.signature[i] = 1.25f;
  local.meta[0] = 20;
  local.meta[1] = 5;
  MetaE metaE;
  ASSERT_TRUE(CheckGroupModel(root, 3).ok());
  ASSERT_TRUE(UpdateMetaEInitial(local.meta, metaE, 1, false).ok());
  ASSERT_TRUE(WriteSigGo(root, local.signature, local.signatureInfo, 1, K, 3, false, metaE).ok());
  ASSERT_TRUE(WriteStatsGo(root, local.stats, 1, K, 3, false, metaE).ok());
  ASSERT_TRUE(WriteMetaGo(root, metaE, 3, false).ok());
  // The count rises from 1 to 2, which appends the row for type -1 and leaves Normal's in place.
  ASSERT_TRUE(UpdateMetaEInitial(local.meta, metaE, 2, false).ok());
  Support::Status sig, stats, meta;
  {
    TestSupport::FileSizeLimit disk(200);
    sig = WriteSigGo(root, local.signature, local.signatureInfo, 2, K, 3, false, metaE);
    stats = WriteStatsGo(root, local.stats, 2, K, 3, false, metaE);
    meta = WriteMetaGo(root, metaE, 3, false);
  }
  EXPECT_FALSE(sig.ok());
  // The statistics are written although the signature failed, so the folder -1 exists with
  // stats.csv alone. That is the state the loader has to skip.
  EXPECT_TRUE(stats.ok());
  ASSERT_FALSE(meta.ok());
  EXPECT_NE(meta.error().text.find("meta.csv of type -1 withheld"), std::string::npos) << meta.error().text;
  EXPECT_FALSE(fs::exists(typesDir(root, 3) / "-1/meta.csv"));
  EXPECT_EQ(dir.read("data/roots/3/types/Normal/meta.csv"), "0,20,Normal,,0,0,1.0\n");

  // The next start loads the group as it was before the type, and says why.
  ::testing::internal::CaptureStdout();
  auto model = loadGroupModel(root, 3, {1, 2}, 5);
  // The captured output is fetched before the next assertion, since a failing ASSERT leaves the
  // test and would leave the capture running.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(model.ok()) << model.error().text;
  EXPECT_EQ(model.value().numSigs, 1);
  EXPECT_NE(log.find("types/-1 skipped: it has no signature.csv, meta.csv"), std::string::npos) << log;

  // Once there is room again the same writes complete the type.
  ASSERT_TRUE(WriteSigGo(root, local.signature, local.signatureInfo, 2, K, 3, false, metaE).ok());
  ASSERT_TRUE(WriteStatsGo(root, local.stats, 2, K, 3, false, metaE).ok());
  ASSERT_TRUE(WriteMetaGo(root, metaE, 3, false).ok());
  auto full = loadGroupModel(root, 3, {1, 2}, 5);
  ASSERT_TRUE(full.ok()) << full.error().text;
  EXPECT_EQ(full.value().numSigs, 2);
  EXPECT_EQ(full.value().arrays.signatureInfo[1], 30);
  EXPECT_EQ(full.value().arrays.meta[1], 5);
}

TEST_F(StoreFixture, WavesRoundTripByChannelPosition) {
  const int K = 2;
  auto local = Sig::makeRootCauseLocal(K, 5);
  // Slots 0 and 2 hold waves of lengths 3 and 2; slot 1 is empty.
  local.wavesInfo[0] = 3;
  // The loop below fills three values in slot 2 as well, so its length of 2 must cut off the last
  // one. The empty slot 1 gets no line in the file.
  local.wavesInfo[2] = 2;
  for (int c = 0; c < K; ++c)
    for (int k = 0; k < 3; ++k) {
      local.waves[Sig::waveOffset(c, 0) + k] = c + k * 0.5f;
      local.waves[Sig::waveOffset(c, 2) + k] = -c - k;
    }
  ASSERT_TRUE(CheckGroupModel(root, 5).ok());
  ASSERT_TRUE(WriteWavesGo(root, local.waves, local.wavesInfo, 2, K, 5, false).ok());
  EXPECT_EQ(dir.read("data/roots/5/waves/2Data.csv"), "1.0000,1.5000,2.0000\n-1.0000,-2.0000\n");
  // The IDs 3 and 7 are not used as file names: the second channel in the list reads 2Data.csv.
  auto waves = GetWaves({3, 7}, root, 5);
  ASSERT_TRUE(waves.ok());
  ASSERT_EQ(waves.value().size(), 2u);
  EXPECT_EQ(waves.value()[0], (FloatRows{{0.0f, 0.5f, 1.0f}, {0.0f, -1.0f}}));
  EXPECT_EQ(waves.value()[1], (FloatRows{{1.0f, 1.5f, 2.0f}, {-1.0f, -2.0f}}));
}

TEST_F(StoreFixture, TessaryAndIntegrationOutputs) {
  int counter = 7;
  ASSERT_TRUE(StoreTessary(root, 3, {"a", "b,c"}, true, counter).ok());
  // The second call appends to the first one's file; after both, the caller's counter stands at 0.
  ASSERT_TRUE(StoreTessary(root, 3, {"d"}, true, counter).ok());
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(dir.read("data/roots/Tessary/output3.csv"), "a,\"b,c\"\nd\n");
  ASSERT_TRUE(ClearTessary(root, true).ok());
  // is_empty throws for a path that does not exist, so this also shows that clearing keeps the
  // folder itself.
  EXPECT_TRUE(fs::is_empty(root / "data/roots/Tessary"));

  // The two lengths are written in reverse: lengths[1] = 2 goes under ClusterNum and lengths[0] =
  // 4 under WaveNum.
  const int32_t lengths[2] = {4, 2};
  ASSERT_TRUE(WriteIntegrationHeaderGo(root, 3).ok());
  ASSERT_TRUE(WriteIntegrationGo(root, 0, 1, lengths, 3).ok());
  // The flag is shared by the whole program. While it is set the write reports success but adds no
  // row, and it is cleared again so that later writes are not silenced.
  integrationStopFlag = true;
  ASSERT_TRUE(WriteIntegrationGo(root, 0, 2, lengths, 3).ok());
  integrationStopFlag = false;
  EXPECT_EQ(dir.read("data/roots/integration/result3.csv"), "InitRet,TaskRet,ClusterNum,WaveNum\n0,1,2,4\n");
}

TEST(StoreReaders, ChannelsOfAGroup) {
  Analyra::Config conf;
  for (auto [id, group] : {std::pair{7, 1}, {3, 1}, {5, 2}}) {
    Configuration::Channel ch;
    ch.ChanId = id;
    ch.Group = group;
    conf.Channels.push_back(ch);
  }
  // Group 1 owns channels 7 and 3 in configuration order; the IDs come back ascending, and channel
  // 5 of group 2 is left out.
  auto [n, ids] = GetNumChannels(1, conf);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 7}));
}

}  // namespace
