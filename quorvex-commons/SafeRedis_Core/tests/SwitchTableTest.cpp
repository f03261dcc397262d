/*
 * Checks a table of typed command line switches: which forms it accepts, the exact error and usage
 * texts, and how values set in code and values parsed later combine. The tests of parsing and
 * reading work on a small table built afresh, so no value leaks from one to another. The last ones
 * turn to the table the library shares across the process, first its registered switches, then the
 * call that ends the program on a bad command line or a request for help.
 */
#include "SafeRedis_Core/SwitchTable.h"

#include <gtest/gtest.h>

#include <stdexcept>

using SafeRedis::SwitchTable;

namespace {

// The switches are added out of name order on purpose for the usage test, which expects them
// sorted. The defaults here are the values the other tests expect for a switch that the command
// line does not name.
SwitchTable make_table() {
  SwitchTable t;
  t.add_string("redis", "127.0.0.1:5005", "redis location");
  t.add_bool("train", false, "bool flag for enabling/disabling training");
  t.add_int("count", 3, "a count");
  t.add_double("ratio", 0.5, "a ratio");
  return t;
}

struct ParseCase {
  std::vector<std::string> args;
  std::string redis;
  bool train;
  std::int64_t count;
  // What parsing leaves over, in order, once it has stopped taking switches.
  std::vector<std::string> rest;
};

// A case shows as its command line: without this GoogleTest prints the
// struct's bytes, padding included, and the test names change from build to
// build.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "args:";
  for (const auto& a : c.args) *os << ' ' << a;
}

class SwitchParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SwitchParse, AcceptedForms) {
  auto t = make_table();
  const auto& c = GetParam();
  // A refused command line ends the case here, since the values below would say nothing about the
  // form under test.
  ASSERT_TRUE(t.parse(c.args).ok());
  EXPECT_EQ(t.get_string("redis"), c.redis);
  EXPECT_EQ(t.get_bool("train"), c.train);
  EXPECT_EQ(t.get_int("count"), c.count);
  EXPECT_EQ(t.remaining(), c.rest);
}

// A bool takes a value only after "=", so in "-train word -count 9" the word is no value for
// train: it ends the switches, count stays 3 and all three words are left over. "--" ends them too
// but is itself dropped. "-redis=" gives an empty string, which is a value and not a missing
// argument, and "0x10" is read as 16.
INSTANTIATE_TEST_SUITE_P(
    Forms, SwitchParse,
    ::testing::Values(
        ParseCase{{}, "127.0.0.1:5005", false, 3, {}},
        ParseCase{{"-redis", "10.0.0.1:6379"}, "10.0.0.1:6379", false, 3, {}},
        ParseCase{{"-redis=h:1", "-train"}, "h:1", true, 3, {}},
        ParseCase{{"--train=false", "-count", "7"}, "127.0.0.1:5005", false, 7, {}},
        ParseCase{{"-train=true", "-count=0x10"}, "127.0.0.1:5005", true, 16, {}},
        ParseCase{{"-train", "word", "-count", "9"}, "127.0.0.1:5005", true, 3, {"word", "-count", "9"}},
        ParseCase{{"-redis=", "--", "-train"}, "", false, 3, {"-train"}}));

TEST(SwitchTable, ErrorsAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-unknown"}, "flag provided but not defined: -unknown"},
      {{"-redis"}, "flag needs an argument: -redis"},
      {{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-train=maybe"}, "invalid boolean value \"maybe\" for -train: parse error"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // A new table for each case, so that nothing an earlier parse did can affect the next.
    auto t = make_table();
    auto s = t.parse(c.args);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().text, c.text);
  }
  auto t = make_table();
  // Help is not registered in the table, yet it gets an error kind of its own, by which a caller
  // can tell it from a mistyped switch.
  auto help = t.parse({"-h"});
  ASSERT_FALSE(help.ok());
  EXPECT_EQ(help.error().kind, Support::Error::Kind::NotFound);
}

// Parsing changes only the switches it is given: "-count 5" leaves train and redis as set in code,
// and train still counts as set. A later "-train=false" does replace the value from code.
TEST(SwitchTable, ValueSetInCodeSurvivesParseThatDoesNotNameIt) {
  auto t = make_table();
  ASSERT_TRUE(t.set("train", "true").ok());
  ASSERT_TRUE(t.set("redis", "a:1").ok());
  ASSERT_TRUE(t.parse({"-count", "5"}).ok());
  EXPECT_TRUE(t.get_bool("train"));
  EXPECT_EQ(t.get_string("redis"), "a:1");
  EXPECT_TRUE(t.was_set("train"));
  ASSERT_TRUE(t.parse({"-train=false"}).ok());
  EXPECT_FALSE(t.get_bool("train"));
}

TEST(SwitchTable, UsageListsSwitchesInNameOrderWithDefaults) {
  auto t = make_table();
  // A double is listed as "float" and a string default is quoted, while a bool shows no type and
  // its false default is left out.
  EXPECT_EQ(t.usage("prog"),
            "Usage of prog:\n"
            "  -count int\n    \ta count (default 3)\n"
            "  -ratio float\n    \ta ratio (default 0.5)\n"
            "  -redis string\n    \tredis location (default \"127.0.0.1:5005\")\n"
            "  -train\n    \tbool flag for enabling/disabling training\n");
}

TEST(SwitchTable, LibrarySwitchesAreRegistered) {
  auto& t = SafeRedis::Switches();
  EXPECT_EQ(t.get_string("QVX_API_KEY"), "");
  EXPECT_EQ(t.get_string("crypto"), "None");
  EXPECT_FALSE(t.get_bool("security"));
  EXPECT_FALSE(t.get_bool("cv"));
  // Their names, types, defaults and usage texts exactly.
  SwitchTable library;
  library.add_string("QVX_API_KEY", "",
                     "API key of the agent (when empty: the environment variable api_key, then "
                     "General.APIkey of the configuration)");
  library.add_string("crypto", "None", "Used for internal cryptography");
  library.add_bool("security", false, "bool flag for enabling/disabling security");
  library.add_bool("cv", false, "bool flag for enabling/disabling cv");
  EXPECT_EQ(library.usage("p"),
            "Usage of p:\n"
            "  -QVX_API_KEY string\n    \tAPI key of the agent (when empty: the environment "
            "variable api_key, then General.APIkey of the configuration)\n"
            "  -crypto string\n    \tUsed for internal cryptography (default \"None\")\n"
            "  -cv\n    \tbool flag for enabling/disabling cv\n"
            "  -security\n    \tbool flag for enabling/disabling security\n");
  // Equal usage texts cover names, types, defaults and descriptions at once, so a switch added to
  // the shared table must be added to this copy and to the text above as well.
  EXPECT_EQ(t.usage("p"), library.usage("p"));
}

TEST(SwitchTable, ReadingAnUnknownNameOrTheWrongTypeIsALogicError) {
  auto t = make_table();
  EXPECT_THROW((void)t.get_string("nope"), std::logic_error);
  EXPECT_THROW((void)t.get_bool("redis"), std::logic_error);
  EXPECT_THROW((void)t.get_string("train"), std::logic_error);
  EXPECT_THROW((void)t.get_int("ratio"), std::logic_error);
  // No conversion is made between number types, even where the value 3 would fit a double exactly.
  EXPECT_THROW((void)t.get_double("count"), std::logic_error);
}

TEST(SwitchTableDeath, UnknownSwitchPrintsUsageAndExitsTwo) {
  const char* argv[] = {"prog", "-bogus"};
  // The parse runs in a child process, so neither the exit nor a change to the shared table
  // reaches the other tests. The pattern is matched against standard error and wants the message
  // before the usage text.
  EXPECT_EXIT(SafeRedis::Switches().parse_or_exit(2, argv), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -bogus.*Usage of prog:");
}

TEST(SwitchTableDeath, HelpPrintsUsageAndExitsZero) {
  const char* argv[] = {"prog", "-h"};
  // The usage text is expected on standard error here too; only the status, 0 instead of 2, sets
  // help apart from a mistake.
  EXPECT_EXIT(SafeRedis::Switches().parse_or_exit(2, argv), ::testing::ExitedWithCode(0),
              "Usage of prog:");
}

}  // namespace
