// What the tool modes take from the command line and the environment
// before they run: the group and type arguments, and the cloud client's
// connection settings.
#include <gtest/gtest.h>

#include <map>

#include "Startup.h"
#include "ToolModes.h"

namespace {

using namespace Analyra;

// Runs a table of accepted and refused texts through split_group_type, then checks that
// check_tool_arguments refuses bad ids and names the option at fault. A refused text fails as a
// whole: "3-7-8" is not read as "3-7", and "99999999999-1" is refused although it is all digits.
TEST(ToolArguments, GroupAndTypeAreDecimalNumbersOrNormal) {
  const struct {
    const char* arg;
    const char* group;  // nullptr: refused
    // Compared only for accepted rows, so the empty text in the refused ones is a filler.
    const char* type;
  } cases[] = {
      {"3-7", "3", "7"},        {"2-0", "2", "0"},     {"2-Normal", "2", "Normal"}, {"12-1234", "12", "1234"},
      {"3", nullptr, ""},       {"-7", nullptr, ""},   {"3-", nullptr, ""},         {"3-../../x", nullptr, ""},
      {"3-7/..", nullptr, ""},  {"x-1", nullptr, ""},  {"+3-1", nullptr, ""},       {"3--1", nullptr, ""},
      {"3-normal", nullptr, ""}, {"3- 7", nullptr, ""}, {"99999999999-1", nullptr, ""}, {"3-7-8", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto parts = split_group_type(c.arg);
    EXPECT_EQ(parts.ok(), c.group != nullptr) << c.arg;
    // EXPECT_EQ lets the test go on after a mismatch, so this guard keeps value() from being
    // called on a refused result.
    if (parts && c.group) {
      EXPECT_EQ(parts.value().group, c.group);
      EXPECT_EQ(parts.value().type, c.type);
    }
  }
  RunState s;
  s.DeleteID = "3-../../x";
  EXPECT_NE(check_tool_arguments(s).error().text.find("-delete"), std::string::npos);
  // The bad id has to go before the next case, or the error could still be the one about -delete.
  s.DeleteID.clear();
  s.RCBoundID = "2";
  EXPECT_NE(check_tool_arguments(s).error().text.find("-bounds"), std::string::npos);
  s.RCBoundID.clear();
  // A lone type is a decimal number or exactly "Normal"; "4x" must not pass as 4.
  for (auto [id, ok] : {std::pair{"4", true}, {"Normal", true}, {"../4", false}, {"4x", false}, {"-4", false}}) {
    s.POST = true;
    s.POST_ID = id;
    EXPECT_EQ(check_tool_arguments(s).ok(), ok) << id;
  }
}

std::map<std::string, std::string> env;
// Stands in for the environment. The pointer belongs to the map entry, so it holds only until env
// is assigned or cleared again.
const char* lookup(const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : it->second.c_str();
}

TEST(ToolArguments, CloudConnectionSettingsAndTheirRanges) {
  env.clear();
  auto defaults = cloud_connection_settings(lookup);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults.value().caFile, "");
  EXPECT_EQ(defaults.value().connectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.value().lowSpeedLimit, 1);
  EXPECT_EQ(defaults.value().lowSpeedTime, std::chrono::seconds(60));
  EXPECT_EQ(defaults.value().callTimeout, std::chrono::seconds(120));

  // 3600 and 1 sit at the edges of what is accepted: the loop below shows a call time-out of 0 or
  // 3601 refused.
  env = {{"ANALYRA_CLOUD_CA_FILE", "/etc/ca.pem"},
         {"ANALYRA_CLOUD_CONNECT_TIMEOUT", "5"},
         {"ANALYRA_CLOUD_LOW_SPEED_LIMIT", "100"},
         {"ANALYRA_CLOUD_LOW_SPEED_TIME", "3600"},
         {"ANALYRA_CLOUD_CALL_TIMEOUT", "1"}};
  auto set = cloud_connection_settings(lookup);
  ASSERT_TRUE(set);
  EXPECT_EQ(set.value().caFile, "/etc/ca.pem");
  EXPECT_EQ(set.value().connectTimeout, std::chrono::seconds(5));
  EXPECT_EQ(set.value().lowSpeedLimit, 100);
  EXPECT_EQ(set.value().lowSpeedTime, std::chrono::seconds(3600));
  EXPECT_EQ(set.value().callTimeout, std::chrono::seconds(1));

  // Each pair is set alone, so the refusal can come only from that variable. A variable that is
  // set but empty is refused rather than given its default, and the twenty nines do not fit in 64
  // bits.
  for (auto [name, value] : {std::pair{"ANALYRA_CLOUD_CONNECT_TIMEOUT", "0"}, {"ANALYRA_CLOUD_CONNECT_TIMEOUT", "601"},
                             {"ANALYRA_CLOUD_LOW_SPEED_LIMIT", "0"}, {"ANALYRA_CLOUD_LOW_SPEED_TIME", "1.5"},
                             {"ANALYRA_CLOUD_LOW_SPEED_TIME", ""}, {"ANALYRA_CLOUD_CONNECT_TIMEOUT", "99999999999999999999"},
                             {"ANALYRA_CLOUD_CALL_TIMEOUT", "0"}, {"ANALYRA_CLOUD_CALL_TIMEOUT", "3601"},
                             {"ANALYRA_CLOUD_CALL_TIMEOUT", "-5"}}) {
    env = {{name, value}};
    auto bad = cloud_connection_settings(lookup);
    ASSERT_FALSE(bad) << name << "=" << value;
    EXPECT_NE(bad.error().text.find(name), std::string::npos);
  }
}

}  // namespace
