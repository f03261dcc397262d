// The local-only product's overrides from the environment, against files in
// a temporary folder: the layout of the rewritten files, the log lines, the
// kept file modes and the agent-enable check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "LocalOverrides.h"
#include "NestedJsonUpdate.h"
#include "Support_Core/JsonRead.h"
#include "support/TempDir.h"

namespace launcher {
namespace {
namespace fs = std::filesystem;

// Untouched sections keep their member order and number texts (1.50, 3.10);
// anything after the first value is not read.
constexpr const char* kConfig = R"({"General": {"APIkey": "k", "Rate": 1.50, "z": 1, "a": 2},
 "Outlane": {"SendRaw": true, "Email_Notification_Exporter": {"smtp_port": 25, "smtp_host": "old", "x": 1.0},
             "Alpha": 3.10},
 "AI_Alg2": {"TrainingRows": 100, "Window": 2.0},
 "Channels": [1.50, {"b": 1, "a": 2}, []]}
trailing text that is not JSON)";

// Each value here that a fallback replaces differs from it, so a write shows: wait_time goes from
// 9 to 5 and transaction_endpoint from "old" to an empty text when nothing is set.
constexpr const char* kApmConfig = R"({"http": {"transaction_endpoint": "old"}, "alert": {"wait_time": 9}, "AI_general": {"IsBuildModel": false}})";

// In the sections an update walks through, members come out sorted by name and the changed
// object's numbers are normalised: Window 2.0 becomes 2 and x 1.0 becomes 1, while Alpha beside
// the changed object stays 3.10. smtp_port keeps the file's 25, because its empty fallback cannot
// be written as an int.
constexpr const char* kConfigWithNothingSet = R"({
  "AI_Alg2": {
    "IsBuildModel": false,
    "TrainingRows": 800,
    "Window": 2
  },
  "Channels": [
    1.50,
    {
      "b": 1,
      "a": 2
    },
    []
  ],
  "General": {
    "APIkey": "k",
    "Rate": 1.50,
    "z": 1,
    "a": 2
  },
  "Outlane": {
    "Alpha": 3.10,
    "Email_Notification_Exporter": {
      "smtp_from_emailid": "noreply@quorvex.local",
      "smtp_host": "",
      "smtp_password": "",
      "smtp_port": 25,
      "smtp_to_email_list": "",
      "smtp_username": "",
      "x": 1
    },
    "SendRaw": true
  }
}
)";

constexpr const char* kApmWithNothingSet = R"({
  "AI_general": {
    "IsBuildModel": false
  },
  "alert": {
    "wait_time": 5
  },
  "http": {
    "transaction_endpoint": ""
  }
}
)";

// Gives each test its own folder with both config files and a map that stands in for the
// environment. A test fills vars_ or rewrites a file first, then calls run() and checks the
// returned log text and the files left behind. The process's real environment is not consulted
// through this lookup.
class LocalOverridesTest : public ::testing::Test {
 protected:
  // The logs folder has to exist before run(), whose directory_iterator throws on a missing
  // folder.
  LocalOverridesTest() {
    dir_.write("config/config.json", kConfig);
    dir_.write("config/apm-config.json", kApmConfig);
    fs::create_directories(dir_.path() / "logs");
  }

  // The lookup holds a pointer to the fixture and reads vars_ at call time, so it must not outlive
  // the test. A name absent from the map is unset (nullopt), which differs from a name set to an
  // empty text.
  EnvLookup env() const {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
  }

  // Joins whatever files the log made, without relying on their names. The iteration order is
  // unspecified, so tests search or count in the result. The log object is still open while its
  // files are read, so the lines must have reached the file by then.
  std::string run() {
    LauncherLog log(dir_.path() / "logs");
    updateConfigJson(env(), (dir_.path() / "config").string(), log);
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path() / "logs")) all += dir_.read("logs/" + e.path().filename().string());
    return all;
  }

  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }

  TestSupport::TempDir dir_;
  std::map<std::string, std::string> vars_;
};

TEST_F(LocalOverridesTest, NothingSetWritesTheDefaultsInTheFileLayout) {
  std::string log = run();
  EXPECT_EQ(dir_.read("config/config.json"), kConfigWithNothingSet);
  EXPECT_EQ(dir_.read("config/apm-config.json"), kApmWithNothingSet);
  // Fallback lines carry no level mark; the port's empty default is no integer.
  EXPECT_NE(log.find(" Fallback to default value. Error setting training rows in config. Err: "
                     "environment variable not found: QUORVEX_AM_TRAINING_ROWS\n"),
            std::string::npos);
  EXPECT_NE(log.find(" Fallback to default value. Error setting build model in config. Err: "
                     "environment variable not found: QUORVEX_AM_IS_BUILD_MODEL\n"),
            std::string::npos);
  // One line per unset variable: two for AI_Alg2, six for the mail settings and two for the apm
  // file (wait_time and transaction_endpoint).
  EXPECT_EQ(count(log, "Fallback to default value."), 10);
  EXPECT_EQ(count(log, " Unable to update config. Err: value is not of type int. Err: "), 1);
  EXPECT_EQ(count(log, "[-]") + count(log, "[!]"), 0);
}

TEST_F(LocalOverridesTest, ValuesFromTheEnvironmentAndBadOnesLeftOut) {
  // A set but unusable value is not replaced by the default: "12a" leaves TrainingRows at the
  // file's 100, not 800.
  vars_ = {{"QUORVEX_AM_TRAINING_ROWS", "12a"}, {"QUORVEX_AM_IS_BUILD_MODEL", "T"},
           {"QUORVEX_AM_EMAIL_PORT", "587"}, {"QUORVEX_AM_EMAIL_PASSWORD", "p<&>w"},
           {"QUORVEX_AM_OBSERVATION_WINDOW_MINUTES", "2147483648"}};
  std::string log = run();
  std::string config = dir_.read("config/config.json");
  // The comma in the searched text ends the number; without it, 1000 would match as well.
  EXPECT_NE(config.find("\"TrainingRows\": 100,"), std::string::npos);
  EXPECT_NE(config.find("\"IsBuildModel\": true,"), std::string::npos);
  EXPECT_NE(config.find("\"smtp_port\": 587,"), std::string::npos);
  EXPECT_NE(config.find("\"smtp_password\": \"p\\u003c\\u0026\\u003ew\","), std::string::npos);
  EXPECT_NE(log.find("Unable to update config. Err: value is not of type int. Err: parsing \"12a\": invalid syntax"),
            std::string::npos);
  // 32 bits at most.
  EXPECT_NE(log.find("parsing \"2147483648\": value out of range"), std::string::npos);
  // 2147483648 is one above the largest 32-bit int, so wait_time keeps 9 rather than falling back
  // to 5.
  EXPECT_NE(dir_.read("config/apm-config.json").find("\"wait_time\": 9"), std::string::npos);
}

// Whatever bytes a variable holds, the file stays one JSON value that the
// bounded reader takes, holding the text (bytes that are not UTF-8 as
// U+FFFD).
TEST_F(LocalOverridesTest, HostileTextsFromTheEnvironmentLeaveReadableJson) {
  // The quote, backslash and closing brackets would end the string early if written unescaped. The
  // 100000 opening brackets are text, so they must not count towards the reader's nesting bound.
  vars_ = {{"QUORVEX_AM_EMAIL_HOST", "a\"b\\c\n\x01\xff}]{<x>"}, {"QUORVEX_AM_EMAIL_TO", std::string(100000, '[')}};
  std::string log = run();
  auto config = Support::read_json(dir_.read("config/config.json"));
  ASSERT_TRUE(config.ok()) << config.error().text;
  const auto& email = config.value()["Outlane"]["Email_Notification_Exporter"];
  // The single byte ff became the three bytes ef bf bd, the UTF-8 form of U+FFFD; the control
  // characters around it survive unchanged.
  EXPECT_EQ(email["smtp_host"], "a\"b\\c\n\x01\xef\xbf\xbd}]{<x>");
  EXPECT_EQ(email["smtp_to_email_list"], std::string(100000, '['));
  // Only the unset port's update fails (an empty text is no int).
  EXPECT_EQ(count(log, "Unable to update config"), 1) << log;
}

TEST_F(LocalOverridesTest, MissingSectionsAreReportedAndNotCreated) {
  const std::string config = R"({"Outlane": {"SendRaw": true}, "General": {}})";
  dir_.write("config/config.json", config);
  std::string log = run();
  // The input is on one line, so even a rewrite with equal content would change the layout and
  // fail here.
  EXPECT_EQ(dir_.read("config/config.json"), config);  // no update succeeded: not rewritten
  EXPECT_EQ(count(log, "Unable to update config. Err: key 'AI_Alg2' not found\n"), 2);
  // The port is among these six although its empty fallback is no int, so the missing section is
  // reported ahead of the conversion error.
  EXPECT_EQ(count(log, "Unable to update config. Err: key 'Email_Notification_Exporter' not found under 'Outlane'\n"), 6);
}

TEST_F(LocalOverridesTest, FileModesAreKeptAndFailuresLeaveNoTemporaryFile) {
  // The two modes differ from each other, so a rewrite that gave both files one fixed mode would
  // fail at least one check.
  fs::permissions(dir_.path() / "config/config.json", fs::perms(0640));
  fs::permissions(dir_.path() / "config/apm-config.json", fs::perms(0604));
  run();
  EXPECT_EQ(fs::status(dir_.path() / "config/config.json").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir_.path() / "config/apm-config.json").permissions(), fs::perms(0604));

  // A file that does not decode is left as it was.
  dir_.write("config/apm-config.json", "{\"http\": ");
  // rfind with position 0 tests that the text starts with the prefix; what follows it is the
  // decoder's own detail.
  EXPECT_EQ(UpdateNestedJSONFile(dir_.path() / "config/apm-config.json", "http", "a", std::string("b"), "str")
                .error().text.rfind("failed to decode JSON: ", 0), 0u);
  EXPECT_EQ(dir_.read("config/apm-config.json"), "{\"http\": ");
  // Nesting past the bound is refused before anything walks it.
  const std::string deep = "{\"http\": {\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}}";
  dir_.write("config/apm-config.json", deep);
  EXPECT_EQ(UpdateNestedJSONFile(dir_.path() / "config/apm-config.json", "http", "a", std::string("b"), "str")
                .error().text, "failed to decode JSON: nesting deeper than 512 levels");
  EXPECT_EQ(dir_.read("config/apm-config.json"), deep);
  auto missing = UpdateNestedJSONFile(dir_.path() / "config/none.json", "http", "a", std::string("b"), "str");
  EXPECT_EQ(missing.error().text.rfind("failed to open file: ", 0), 0u);
  // Two files means config.json and apm-config.json: neither a leftover temporary file nor a newly
  // created none.json.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path() / "config")) ++files;
  EXPECT_EQ(files, 2u);
}

// Texts are parsed for int, bool and double, while a value already typed must match the asked
// type, so true is no int and 1 is no bool. The result is JSON text: "+7" loses its sign, "1.0"
// becomes 1, and a string gains quotes and escapes. An int past 32 bits is "out of range", but a
// double that overflows, 1e400, is "invalid syntax".
TEST(ConfigValue, ConversionByType) {
  struct Case {
    ConfigValue value;
    const char* type;
    const char* json;   // nullptr: an error
    const char* error;  // its text when json is nullptr
  } cases[] = {
      {std::string("-42"), "int", "-42", nullptr},
      {std::string("+7"), "int", "7", nullptr},
      {std::string("-2147483649"), "int", nullptr, "value is not of type int. Err: parsing \"-2147483649\": value out of range"},
      {std::string(" 1"), "int", nullptr, "value is not of type int. Err: parsing \" 1\": invalid syntax"},
      {std::int64_t{800}, "int", "800", nullptr},
      {true, "int", nullptr, "value is not of type int"},
      {std::string("True"), "bool", "true", nullptr},
      {std::string("0"), "bool", "false", nullptr},
      {std::string("yes"), "bool", nullptr, "value is not of type bool. Err: parsing \"yes\": invalid syntax"},
      {std::int64_t{1}, "bool", nullptr, "value is not of type bool"},
      {std::string("a\"b"), "str", "\"a\\\"b\"", nullptr},
      {false, "str", nullptr, "value is not of type string"},
      {std::string("1.0"), "double", "1", nullptr},
      {std::string("x"), "double", nullptr, "value is not of type double. Err: parsing \"x\": invalid syntax"},
      {std::string("1"), "float", nullptr, "unsupported valueType: float"},
      // Texts from the environment that are no JSON number.
      {std::string("nan"), "double", nullptr,
       "value is not of type double. Err: JSON writer: JSON cannot hold the number NaN"},
      {std::string("1e400"), "double", nullptr, "value is not of type double. Err: parsing \"1e400\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = convert_config_value(c.value, c.type);
    if (c.json) {
      // ASSERT leaves the test at the first mismatch, so value() is not read from a failed result,
      // nor error() from a good one below.
      ASSERT_TRUE(got.ok()) << c.type << " " << got.error().text;
      EXPECT_EQ(got.value(), c.json);
    } else {
      ASSERT_FALSE(got.ok()) << c.type << " " << got.value();
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// The value is compared with "false" without regard to case but otherwise exactly: "false " with
// its trailing space lets the agent run, and so does a variable set to an empty text. The message
// repeats the value as it was spelled.
TEST(AgentEnable, OnlyAnUnsetOrFalseVariableStopsTheAgent) {
  struct Case {
    std::optional<std::string> value;
    bool runs;
    const char* printed;
  } cases[] = {
      {std::nullopt, false, "Stopping Quorvex AM Agent. Not found QUORVEX_AM_ENABLE_AGENT with value:  info\n"},
      {"FALSE", false, "Stopping Quorvex AM Agent. Found QUORVEX_AM_ENABLE_AGENT exists with value: FALSE info\n"},
      {"fAlse", false, "Stopping Quorvex AM Agent. Found QUORVEX_AM_ENABLE_AGENT exists with value: fAlse info\n"},
      {"", true, ""},
      {"no", true, ""},
      {"false ", true, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // Any other name is answered as unset, so a check that asked for a different variable would
    // stop the agent and fail the last three cases.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "QUORVEX_AM_ENABLE_AGENT" ? c.value : std::nullopt;
    };
    EXPECT_EQ(agent_enabled(env, out), c.runs) << c.value.value_or("(unset)");
    EXPECT_EQ(out.str(), c.printed);
  }
}

}  // namespace
}  // namespace launcher
