/*
 * Checks the CSV stages without a server or a clock: header text goes into a table, data lines
 * into rows, rows into exact JSON, and LineSource is run on an in-memory stream. The expected
 * message texts are compared in full in several places, so a change of wording in the reader shows
 * up here.
 */
#include "ReadingsCsv.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Replay::ReadingsTable;

// EXPECT_TRUE does not stop the test, so the error text is printed before value is taken. Use it
// only with headers meant to be good.
ReadingsTable table(const std::string& header) {
  auto t = ReadingsTable::from_header(header);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text);
  return t.value();
}

TEST(ReadingsCsv, RowBecomesTheImportersPayloadInColumnOrder) {
  auto t = table("T,102,101,Pressure bar");
  // The space before 61.25 checks the trimming, and 102 before 101 shows that columns are not
  // sorted. The 42 passed to payload must not appear, because the row has its own time.
  auto row = t.row("1700000000000, 61.25,3,-0.5", 2);
  ASSERT_TRUE(row.ok()) << row.error().text;
  auto text = Replay::payload(row.value(), 42);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(),
            R"({"102":[{"T":1700000000000,"V":61.25}],"101":[{"T":1700000000000,"V":3}],)"
            R"("Pressure bar":[{"T":1700000000000,"V":-0.5}]})");
  // Without a time column the publication time stamps the row.
  auto untimed = table("101").row("7", 2);
  ASSERT_TRUE(untimed.ok());
  EXPECT_EQ(Replay::payload(untimed.value(), 42).value(), R"({"101":[{"T":42,"V":7}]})");
}

TEST(ReadingsCsv, BadValueDropsOnlyItselfAndBadLinesDropWhole) {
  auto t = table("T,101,102,103");
  // A value that is no finite number goes; the others stay. An empty field
  // is a sensor without a reading in that period, not a problem.
  auto row = t.row("5,abc,1e999,", 7);
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row.value().readings.empty());
  ASSERT_EQ(row.value().problems.size(), 2u);
  EXPECT_EQ(row.value().problems[0], "line 7: value 'abc' of '101' is not a finite number, value dropped");
  EXPECT_NE(row.value().problems[1].find("'1e999'"), std::string::npos);
  // The time stamp alone puts nothing into the payload.
  EXPECT_EQ(Replay::payload(row.value(), 0).value(), "{}");
  for (const char* v : {"nan", "inf", "0x10", "1,5"}) {
    auto r = table("101,102").row(std::string(v) + ",2", 3);
    // With ",2" added, "1,5" makes three fields for two columns, while the other texts stay one
    // field and lose only their value.
    if (!r.ok()) continue;  // "1,5" shifts the fields: the line goes whole
    ASSERT_EQ(r.value().readings.size(), 1u) << v;
    EXPECT_EQ(r.value().readings[0].key, "102");
  }

  struct Case {
    const char* line;
    const char* message;
  };
  // The three cases fail at different steps: the field count, the time stamp, and the CSV parser
  // on a quote that is never closed.
  for (const Case& c : {Case{"1,2,3", "line 9: 3 fields where the header has 4, line dropped"},
                        Case{"1.5,2,3,4", "line 9: time stamp '1.5' is not an integer, line dropped"},
                        Case{"1,\"2,3,4", "line 9: not a CSV record, line dropped"}}) {
    auto r = t.row(c.line, 9);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().text, c.message);
  }
  // Control characters from the file are written out in the message.
  auto r = t.row("1,\x1b[2J,2,3", 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().problems.at(0).find('\x1b'), std::string::npos);
}

TEST(ReadingsCsv, HeaderMustNameEveryColumnOnce) {
  // In order: an empty name, a repeated sensor, a repeated time column, and an unclosed quote.
  for (const char* h : {"101,,102", "101,101", "T,101,T", "\"101"}) {
    EXPECT_FALSE(ReadingsTable::from_header(h).ok()) << h;
  }
  EXPECT_EQ(table(" T , 101 ").keys(), (std::vector<std::string>{"T", "101"}));
}

TEST(ReadingsCsv, LinesAreBoundedWhateverTheInputHolds) {
  // Three times the limit, so most of the line must be thrown away, and "last" must still come out
  // as line three.
  std::string huge(Replay::kMaxLineBytes * 3, '9');
  std::istringstream in("a,b\r\n" + huge + "\nlast");
  Replay::LineSource lines(in);
  auto first = lines.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "a,b");
  auto second = lines.next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->too_long);
  EXPECT_EQ(second->number, 2u);
  EXPECT_LT(second->text.size(), Replay::kMaxLineBytes);
  auto third = lines.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "last");
  EXPECT_FALSE(third->too_long);
  EXPECT_FALSE(lines.next());
}

}  // namespace
