/*
 * Checks the CSV recording of input messages, from quoting a field and averaging a list of
 * readings to appending rows to a file. The settings fix the columns, row() fills them from a
 * message, and record() writes the row, with a header only when it starts a new file. The later
 * tests swap the path for a link or a FIFO between rows, where record() has to drop the row and
 * still report success.
 */
#include "InputRecorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/PlantedFifo.h"
#include "support/TempDir.h"

namespace Featrix {
namespace {

TEST(Csv, QuotesOnlyWhatNeedsIt) {
  // A leading space or tab forces quotes, a trailing space does not; inner quotes are doubled.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"trail ", "trail "},
      {"cr\rhere", "\"cr\rhere\""},
      {"lf\nhere", "\"lf\nhere\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csv_field(in), out) << in;
  EXPECT_EQ(csv_record({"a", "b,c", ""}), "a,\"b,c\",\n");
}

TEST(Csv, CellsAreMeansWithFourDecimals) {
  // Each value in big is finite, but their sum overflows to infinity before the division, so the
  // cell is +Inf rather than a mean of 1e308.
  std::vector<double> a{2, 4}, b{5}, empty, big{1e308, 1e308}, neg{-1e308, -1e308};
  EXPECT_EQ(mean_cell(&a), "3.0000");
  EXPECT_EQ(mean_cell(&b), "5.0000");
  EXPECT_EQ(mean_cell(&empty), "NaN");
  EXPECT_EQ(mean_cell(nullptr), "NaN");
  EXPECT_EQ(mean_cell(&big), "+Inf");
  EXPECT_EQ(mean_cell(&neg), "-Inf");
}

// Channels a and c share key 1, so one list of readings fills two columns. Group 2 is set to
// false, and its tag gets no column.
Settings recorded() {
  Settings s;
  s.Channels = {{"a", 1, "Temp, inner", 1000, 1, "l", {}},
                {"b", 2, "Pressure", 1000, 1, "l", {}},
                {"c", 1, "Temp copy", 1000, 1, "l", {}}};
  s.Health_groups = {{1, true, "Accumulative", "step"}, {2, false, "", "off"}};
  return s;
}

TEST(Recorder, RowsFollowTheHeaderKeys) {
  InputRecorder recorder(recorded(), "unused.csv");
  auto row = recorder.row(get_json_map_slice(R"({"1":[2,4],"step":[3]})"), 1700000000123);
  // Key 1 averages 2 and 4 to 3.0000 in both of its columns; key 2 is not in the message, so its
  // cell is NaN.
  EXPECT_EQ(row, (std::vector<std::string>{"1700000000123", "3.0000", "NaN", "3.0000", "3.0000"}));
  EXPECT_EQ(recorder.HEADERS(), (std::vector<std::string>{"1", "2", "1", "step"}));
  EXPECT_EQ(recorder.header(),
            (std::vector<std::string>{"Timestamp", "Temp, inner", "Pressure", "Temp copy", "step"}));
}

TEST(Recorder, CreatesOnceThenAppendsKeepingAnOldHeader) {
  TestSupport::TempDir dir("featrix-rec");
  // kRecordFile is a relative path, so the working directory has to move into the temporary one
  // before anything is recorded.
  TestSupport::ScopedCwd cwd(dir.path());
  auto msg = get_json_map_slice(R"({"1":[1],"2":[2],"step":[0]})");
  {
    InputRecorder first(recorded());
    ASSERT_TRUE(first.record(msg, 1).ok());
    ASSERT_TRUE(first.record(msg, 2).ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(kRecordFile, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  Settings other;
  other.Channels = {{"x", 2, "Other", 1000, 1, "l", {}}};
  // Acts like a restart with changed settings: the file already has a header, so this recorder
  // adds only its own shorter row, 3,2.0000, under the old five columns.
  InputRecorder second(other);
  ASSERT_TRUE(second.record(msg, 3).ok());
  EXPECT_EQ(dir.read(kRecordFile),
            "Timestamp,\"Temp, inner\",Pressure,Temp copy,step\n"
            "1,1.0000,2.0000,1.0000,0.0000\n"
            "2,1.0000,2.0000,1.0000,0.0000\n"
            "3,2.0000\n");
}

TEST(Recorder, ReportsAFileItCannotWrite) {
  TestSupport::TempDir dir("featrix-rec");
  InputRecorder recorder(recorded(), (dir.path() / "missing-dir-is-a-file" / "input.csv").string());
  // The parent of the target path becomes a plain file, so opening the path fails whatever rights
  // the test runs with.
  dir.write("missing-dir-is-a-file", "x");
  EXPECT_FALSE(recorder.record(get_json_map_slice(R"({"1":[1]})"), 1).ok());
}

// A link planted at data/logs/input.csv, before the first row and while
// rows are being written: its target is never written, the rows are left
// out without an error, and a plain file there is written again.
TEST(Recorder, NeverWritesThroughALinkAtItsFile) {
  TestSupport::TempDir dir("featrix-rec");
  TestSupport::ScopedCwd cwd(dir.path());
  std::filesystem::create_directories("data/logs");
  dir.write("outside", "keep me\n");
  std::filesystem::create_symlink(dir.path() / "outside", kRecordFile);
  auto msg = get_json_map_slice(R"({"1":[1],"2":[2],"step":[0]})");
  InputRecorder recorder(recorded());
  EXPECT_TRUE(recorder.record(msg, 1).ok());
  EXPECT_EQ(dir.read("outside"), "keep me\n");

  std::filesystem::remove(kRecordFile);
  ASSERT_TRUE(recorder.record(msg, 2).ok());
  // Moving the file away after a good row checks that the path is examined again for the next one:
  // row 3 must reach neither the link's target nor old.csv.
  std::filesystem::rename(kRecordFile, "data/logs/old.csv");
  std::filesystem::create_symlink(dir.path() / "outside", kRecordFile);
  EXPECT_TRUE(recorder.record(msg, 3).ok());
  EXPECT_EQ(dir.read("outside"), "keep me\n");
  EXPECT_TRUE(std::filesystem::is_symlink(kRecordFile));
  EXPECT_EQ(dir.read("data/logs/old.csv"),
            "Timestamp,\"Temp, inner\",Pressure,Temp copy,step\n"
            "2,1.0000,2.0000,1.0000,0.0000\n");
}

// A FIFO planted at data/logs/input.csv while rows are being written: the
// row is left out at once (not held until a reader comes), without an
// error, and a plain file there is written again.
TEST(Recorder, NeverWaitsOnAFifoAtItsFile) {
  TestSupport::TempDir dir("featrix-rec");
  TestSupport::ScopedCwd cwd(dir.path());
  auto msg = get_json_map_slice(R"({"1":[1],"2":[2],"step":[0]})");
  InputRecorder recorder(recorded());
  ASSERT_TRUE(recorder.record(msg, 1).ok());
  std::filesystem::rename(kRecordFile, "data/logs/old.csv");
  {
    TestSupport::PlantedFifo fifo(kRecordFile);
    EXPECT_TRUE(recorder.record(msg, 2).ok());
    EXPECT_TRUE(recorder.record(msg, 3).ok());
    EXPECT_FALSE(fifo.released());
  }
  // Row 4 must start a new file with its own header, and rows 2 and 3 must not turn up late.
  // remove() does not throw if the path is already gone.
  std::filesystem::remove(kRecordFile);
  ASSERT_TRUE(recorder.record(msg, 4).ok());
  EXPECT_EQ(dir.read(kRecordFile),
            "Timestamp,\"Temp, inner\",Pressure,Temp copy,step\n"
            "4,1.0000,2.0000,1.0000,0.0000\n");
}

}  // namespace
}  // namespace Featrix
