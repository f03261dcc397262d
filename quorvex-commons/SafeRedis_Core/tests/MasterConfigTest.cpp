/*
 * Checks how settings are read from config/config.json, how the API key is chosen from its
 * sources, and how start-up turns both into values held for the whole process. Most tests write a
 * config file into a temporary folder, make that folder the working directory and then call the
 * reader, which looks up relative paths. Unreadable content gives an empty map, whereas a missing
 * file or an unusable key ends the process with code 2, which the death tests observe in a child
 * process.
 */
#include "SafeRedis_Core/MasterConfig.h"

#include <gtest/gtest.h>

#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/DeviceId.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "support/TempDir.h"

using SafeRedis::get_api_key;
using SafeRedis::Get_master_config;
using SafeRedis::Switches;
using TestSupport::ScopedCwd;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

class MasterConfigTest : public ::testing::Test {
 protected:
  // The switch table is shared by the whole process, so a key left by one test would win over the
  // file in the next.
  void SetUp() override { Switches().reset_to_defaults(); }
  void TearDown() override { Switches().reset_to_defaults(); }
  void config(const std::string& text) { dir.write("config/config.json", text); }
  TempDir dir;
};

TEST_F(MasterConfigTest, GenericMapWithNumbersAsDoubles) {
  config(R"({"General":{"APIkey":"k","Port":5005,"Big":-3,"Rate":0.5,"Rate":0.75},)"
         R"("List":[1,{"x":2},null,true]})");
  ScopedCwd cwd(dir.path());
  auto c = Get_master_config();
  EXPECT_TRUE(c["General"]["Port"].is_number_float());
  EXPECT_EQ(c["General"]["Port"].get<double>(), 5005.0);
  EXPECT_TRUE(c["General"]["Big"].is_number_float());
  EXPECT_TRUE(c["List"][1]["x"].is_number_float());
  EXPECT_EQ(c["General"]["APIkey"], "k");
  EXPECT_EQ(c["General"]["Rate"], 0.75);  // of a key given twice the later wins
  // The dump shows the stored type: an integer 1 would print as "1", a double prints as "1.0".
  EXPECT_EQ(c["List"].dump(), "[1.0,{\"x\":2.0},null,true]");
}

TEST_F(MasterConfigTest, MalformedOrNonObjectFileGivesAnEmptyMapAndSaysWhy) {
  ScopedCwd cwd(dir.path());
  const int deep = 300000;
  // Positions count from 1 and point at where reading stopped: the first text has 11 characters,
  // so its error is at column 12, just past the end.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"General\":", "config/config.json: line 1, column 12: syntax error"},
      {"[1,2]", "config/config.json: not a JSON object"},
      {"", "config/config.json: line 1, column 1: syntax error"},
      {"42", "config/config.json: not a JSON object"},
      // Well-formed, but deep enough to exhaust the stack of a recursive reader.
      {"{\"General\":" + std::string(deep, '[') + std::string(deep, ']') + "}",
       "config/config.json: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters, since the deep case is over 600,000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 20));
    config(c.text);
    ::testing::internal::CaptureStderr();
    const bool empty = Get_master_config().empty();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(empty);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST_F(MasterConfigTest, FallsBackToTheParentFolder) {
  config(R"({"General":{"APIkey":"from-parent"}})");
  // Creates the lib folder to change into; it has no config of its own, so the reader must go one
  // level up.
  dir.write("lib/.keep", "");
  ScopedCwd cwd(dir.path() / "lib");
  EXPECT_EQ(Get_master_config()["General"]["APIkey"], "from-parent");
}

TEST_F(MasterConfigTest, ApiKeySourcesInOrder) {
  config(R"({"General":{"APIkey":"from-file"}})");
  ScopedCwd cwd(dir.path());
  {
    ScopedEnv env("api_key", "from-env");
    ASSERT_TRUE(Switches().set(SafeRedis::kSwitchApiKey, "from-switch").ok());
    EXPECT_EQ(get_api_key(), "from-switch");
    // An empty switch counts as not given, so the search moves on to the environment.
    ASSERT_TRUE(Switches().set(SafeRedis::kSwitchApiKey, "").ok());  // given, but empty
    EXPECT_EQ(get_api_key(), "from-env");
  }
  // An empty variable is passed over too, and the switch is still empty from above, which leaves
  // the file.
  ScopedEnv env("api_key", "");
  EXPECT_EQ(get_api_key(), "from-file");
}

TEST_F(MasterConfigTest, EmptyApiKeyTextIsAccepted) {
  config(R"({"General":{"APIkey":""}})");
  ScopedCwd cwd(dir.path());
  // The environment is looked at before the file, so a variable set on the developer's machine
  // would hide the empty text.
  ScopedEnv env("api_key", nullptr);
  EXPECT_EQ(get_api_key(), "");
}

using MasterConfigDeathTest = MasterConfigTest;

TEST_F(MasterConfigDeathTest, GeneralMustBeAnObjectEvenWithTheSwitch) {
  ScopedCwd cwd(dir.path());
  // This key would be enough by itself; the exit shows that a usable General section is demanded
  // all the same.
  ASSERT_TRUE(Switches().set(SafeRedis::kSwitchApiKey, "from-switch").ok());
  for (const char* text : {R"({"Other":{}})", R"({"General":"text"})", "not json"}) {
    // The last text, "not json", is read as an empty map, so it too ends for want of General.
    config(text);
    EXPECT_EXIT((void)get_api_key(), ::testing::ExitedWithCode(2), "General") << text;
  }
}

TEST_F(MasterConfigDeathTest, NoUsableApiKeyEnds) {
  ScopedCwd cwd(dir.path());
  ScopedEnv env("api_key", nullptr);
  // A missing key, a number instead of text, and a name in the wrong case are all treated as no
  // key.
  for (const char* text : {R"({"General":{}})", R"({"General":{"APIkey":12}})",
                           R"({"General":{"apikey":"wrong case"}})"}) {
    config(text);
    EXPECT_EXIT((void)get_api_key(), ::testing::ExitedWithCode(2), "no API key") << text;
  }
}

TEST_F(MasterConfigDeathTest, MissingFileEnds) {
  ScopedCwd cwd(dir.path());
  EXPECT_EXIT((void)Get_master_config(), ::testing::ExitedWithCode(2), "config");
}

// Start-up as a program does it: switches, device id, API key, bus key.
TEST_F(MasterConfigTest, IntializationDerivesTheProcessValues) {
  config(R"({"General":{"APIkey":"from-file"}})");
  ScopedCwd cwd(dir.path());
  ScopedEnv env("api_key", nullptr);
  const char* argv[] = {"prog", "-cv", "-crypto", "QUORVEX_580", "-QVX_API_KEY=switch-key",
                        nullptr};
  // The count of 5 leaves out the closing null; "-crypto" takes the next argument as its value,
  // while the key is joined to its switch by "=".
  SafeRedis::Intialization(5, argv);
  EXPECT_EQ(SafeRedis::crypto_flag(), "QUORVEX_580");
  EXPECT_TRUE(SafeRedis::pass_through());
  EXPECT_EQ(SafeRedis::api_key_passed(), "switch-key");
  EXPECT_EQ(SafeRedis::api_key(), "switch-key");
  EXPECT_EQ(SafeRedis::device_mac_address(), SafeRedis::deviceMAC());
  EXPECT_TRUE(SafeRedis::device_mac_address().ends_with("_CV"));
  // Recomputing the bus key from the switch's key and the device id proves that the file's key
  // played no part in it.
  EXPECT_EQ(SafeRedis::Secret_key(),
            SafeRedis::generate_key("switch-key", SafeRedis::device_mac_address()));
}

TEST_F(MasterConfigDeathTest, IntializationWithAnUnknownSwitchEnds) {
  config(R"({"General":{"APIkey":"k"}})");
  ScopedCwd cwd(dir.path());
  const char* argv[] = {"prog", "-no-such-switch", nullptr};
  EXPECT_EXIT(SafeRedis::Intialization(2, argv), ::testing::ExitedWithCode(2), "no-such-switch");
}

TEST(ProcessValuesDeathTest, EmptyBusKeyEnds) {
  // With neither a device address nor an API key there is nothing to build a bus key from, and
  // asking for it ends the process.
  SafeRedis::set_process_values("None", "", "");
  EXPECT_EXIT((void)SafeRedis::bus_key(), ::testing::ExitedWithCode(2), "bus key is empty");
}

}  // namespace
