// Integration-test input: the test-case file, the group CSV and the cycles
// it is cut into, with the faults that end a run.
#include "rootcause/IntegrationInput.h"

#include <gtest/gtest.h>

#include "EngineFixtures.h"
#include "support/TempDir.h"

namespace {

using namespace Analyra::rootcause;
using namespace EngineTest;

// Each load writes the same two files in the test's own folder, so a later load in a test replaces
// the input of the earlier one.
class IntegrationInput : public ::testing::Test {
 protected:
  // The test-case file names `csv` for group 1.
  csvIntegration load(const std::string& csv) {
    writeFile(dir.path() / "g1.csv", csv);
    writeFile(dir.path() / "case.json", R"({"1":")" + (dir.path() / "g1.csv").string() + R"("})");
    csvIntegration in;
    auto st = initSetAllData(1, in, (dir.path() / "case.json").string());
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(st.ok()) << st.error().text;
    return in;
  }
  TestSupport::TempDir dir;
};

TEST_F(IntegrationInput, CyclesByTheirPeriods) {
  auto in = load("h,p,a,b\n0,3,1,10\n0,,2,20\n0,x,3,30\n0,3,4,40\n0,0,5,50\n0,9,6,60\n");
  // stop is the index of the last data record, 5 for six records, not their number.
  EXPECT_EQ(in.stop, 5);
  // An empty period and one that is no number both become 0. That is no fault here, as both
  // records lie inside the first cycle.
  EXPECT_EQ(in.PERIODS, (std::vector<int>{3, 0, 0, 3, 0, 9}));
  CycleRows rows;
  // The period is taken from the record that starts the cycle: the 3 at record 0 covers records 0
  // to 2, and the next call starts at record 3.
  auto first = getCSVSliceData(2, rows, in);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value());
  EXPECT_EQ(rows, (CycleRows{{1, 10}, {2, 20}, {3, 30}}));
  // getCSVSliceData appends to rows, so the caller clears them between cycles.
  rows.clear();
  auto second = getCSVSliceData(2, rows, in);
  ASSERT_TRUE(second.ok());
  // True says that this cycle reached the last record. The periods 0 and 9 inside it were not
  // used.
  EXPECT_TRUE(second.value());
  EXPECT_TRUE(in.terminate);
  EXPECT_EQ(rows, (CycleRows{{4, 40}, {5, 50}, {6, 60}}));
}

TEST_F(IntegrationInput, ValuesThatAreNoNumbersReadAsZeroAndExtraValuesAreIgnored) {
  auto in = load("h,p,a\n0,2,1.5,99\n0,2,abc,7\n");
  CycleRows rows;
  // Too many values are reported on the console only; the call itself still succeeds.
  testing::internal::CaptureStdout();
  auto got = getCSVSliceData(1, rows, in);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value());
  EXPECT_EQ(rows, (CycleRows{{1.5f}, {0.0f}}));
  EXPECT_NE(out.find("** ERROR Number of Channels is not consistent **"), std::string::npos) << out;
  // Values beyond single precision, and those that are not finite, read as 0.
  auto more = load("h,p,a\n0,1,1e39\n0,1,nan\n");
  rows.clear();
  ASSERT_TRUE(getCSVSliceData(1, rows, more).ok());
  // No clear between these two calls: each takes one record, and the rows of both are compared
  // together.
  ASSERT_TRUE(getCSVSliceData(1, rows, more).ok());
  EXPECT_EQ(rows, (CycleRows{{0.0f}, {0.0f}}));
}

TEST_F(IntegrationInput, ALastPeriodPastTheEndDeliversWhatExists) {
  // The second cycle asks for 5 records where 2 are left.
  auto in = load("h,p,a\n0,2,1\n0,,2\n0,5,3\n0,,4\n");
  CycleRows rows;
  EXPECT_FALSE(getCSVSliceData(1, rows, in).value());
  rows.clear();
  auto last = getCSVSliceData(1, rows, in);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last.value());
  EXPECT_EQ(rows, (CycleRows{{3}, {4}}));
  // A file of only its header has no cycle: the end at once.
  auto empty = load("h,p,a\n");
  rows.clear();
  EXPECT_TRUE(getCSVSliceData(1, rows, empty).value());
  EXPECT_TRUE(rows.empty());
}

TEST_F(IntegrationInput, FaultsThatEndTheRunNameTheFileAndRecord) {
  const std::string file = (dir.path() / "g1.csv").string();
  // The empty period of record 2 passes inside the first cycle, but the 0 of record 3 starts the
  // second and is refused, since a cycle needs at least one row. Records are counted from 1 in the
  // message.
  auto zero = load("h,p,a\n0,2,1\n0,,2\n0,0,3\n");
  CycleRows rows;
  ASSERT_TRUE(getCSVSliceData(1, rows, zero).ok());
  auto st = getCSVSliceData(1, rows, zero);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, file + ": data record 3: the cycle period 0 is below 1");
  auto negative = load("h,p,a\n0,-2,1\n");
  EXPECT_FALSE(getCSVSliceData(1, rows, negative).ok());

  // Too few values end the run, unlike too many, which are dropped.
  auto shorter = load("h,p,a,b\n0,2,1,2\n0,,3\n");
  rows.clear();
  st = getCSVSliceData(2, rows, shorter);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, file + ": data record 2 has 1 values for 2 channels");
}

TEST_F(IntegrationInput, TestCaseFile) {
  writeFile(dir.path() / "case.json", R"({"1":"a.csv","2":7})");
  const std::string path = (dir.path() / "case.json").string();
  EXPECT_EQ(parsePathFromConfig(path, 1).value(), "a.csv");
  // A value that is a number comes back as its text.
  EXPECT_EQ(parsePathFromConfig(path, 2).value(), "7");
  EXPECT_EQ(parsePathFromConfig(path, 3).value(), kNilPath);
  writeFile(dir.path() / "case.json", "[1]");
  // Valid JSON that is no object counts as a file without the group, not as a failure; a file that
  // is not there fails.
  EXPECT_EQ(parsePathFromConfig(path, 1).value(), kNilPath);
  EXPECT_FALSE(parsePathFromConfig((dir.path() / "none.json").string(), 1).ok());

  // A group missing from the file: "<nil>" cannot be opened, which ends the run.
  writeFile(dir.path() / "case.json", R"({"2":"a.csv"})");
  csvIntegration in;
  auto st = initSetAllData(1, in, path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "open <nil>: cannot be opened");
}

}  // namespace
