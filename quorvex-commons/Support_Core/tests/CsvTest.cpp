// CSV tables: quoting on the way out, the reader's grammar and its
// equal-length check on the way back.
#include "Support_Core/Csv.h"

#include <gtest/gtest.h>

namespace {

using Support::csv_field;
using Support::csv_record;
using Support::parse_csv;

TEST(Csv, QuotesOnlyWhereNeededAndReadsBack) {
  EXPECT_EQ(csv_field("temp_L"), "temp_L");
  EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_field(" lead"), "\" lead\"");
  EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
  const Support::CsvRecord fields{"a,b_L", "", "x\"y", "line\nbreak", "1.000000"};
  const std::string text = csv_record(fields) + csv_record(fields);
  EXPECT_EQ(text.substr(0, text.size() / 2), "\"a,b_L\",,\"x\"\"y\",\"line\nbreak\",1.000000\n");
  auto back = parse_csv(text);
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_EQ(back.value().size(), 2u);
  EXPECT_EQ(back.value()[1], fields);
  // Every record reads back, one of a single empty field too (not an empty
  // line, which the reader skips).
  for (const Support::CsvRecord& one : {Support::CsvRecord{""}, Support::CsvRecord{"", ""}}) {
    auto read = parse_csv(csv_record(one) + csv_record(one));
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(read.value(), (std::vector<Support::CsvRecord>{one, one}));
  }
}

TEST(Csv, ReaderTable) {
  struct Case {
    const char* text;
    std::size_t records;  // 0 with ok false: an error
    bool ok;
  };
  for (const Case& c : {Case{"a,b\n1,2\n", 2, true}, {"a,b\r\n1,2", 2, true}, {"a,b\n\n1,2\n", 2, true},
                        {"", 0, true}, {"a,b,\n1,2,3\n", 2, true}, {"a,b\n1,2,3\n", 0, false},
                        {"a,b\n1\n", 0, false}, {"a,\"b\n", 0, false}, {"a,b\"c\n", 0, false},
                        {"\"a\"x,b\n", 0, false}}) {
    auto got = parse_csv(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got.value().size(), c.records) << c.text;
    }
  }
  auto uneven = parse_csv("a,b\n1,2\n3\n");
  ASSERT_FALSE(uneven.ok());
  EXPECT_NE(uneven.error().text.find("line 3"), std::string::npos) << uneven.error().text;
}

}  // namespace
