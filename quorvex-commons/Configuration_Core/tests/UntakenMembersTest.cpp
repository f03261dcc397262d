// The members of a configuration that no reader takes: misspelt ones are
// found wherever they stand, and no member that a reader takes is named.

#include "Configuration_Core/UntakenMembers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace untaken_members_test {
namespace {

using Configuration::untaken_members;

// A file that cannot be opened gives empty text, not an error, so the caller has to check for
// that.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The samples serve as a check on the field tables: a member used in a sample but missing from its
// table is listed here. The check for empty text comes first so that a wrong path shows up as
// such.
TEST(UntakenMembers, EverySampleConfigurationIsTakenWhole) {
  for (const char* sample : {"/samples/config/config.json", "/samples/config/config-rootcause.json",
                             "/samples/security/config.json", "/samples/cv/config.json"}) {
    const std::string text = file_text(std::string(QVX_SOURCE_DIR) + sample);
    ASSERT_FALSE(text.empty()) << sample;
    auto found = untaken_members(text);
    ASSERT_TRUE(found) << sample;
    EXPECT_EQ(found.value().places, std::vector<std::string>{}) << sample;
    EXPECT_EQ(found.value().count, 0u) << sample;
  }
}

// A place is written with the table's spelling for the parts that were matched and the file's own
// for the part that was not: `general` with `Devise` gives General.Devise. List elements add their
// index, counted from 0. An unknown section is named once, without its members.
TEST(UntakenMembers, AMisspeltMemberIsNamedByItsPlaceAndACaseChangeIsTaken) {
  struct Case {
    const char* text;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {R"({"AI_general": {"AiFeedRte": 500}})", {"AI_general.AiFeedRte"}},
      {R"({"AI_general": {"AIFeedRate": 500, "aifeedrate": 1}})", {}},
      {R"({"Genral": {"Device": "x"}})", {"Genral"}},
      {R"({"general": {"Devise": "x"}})", {"General.Devise"}},
      {R"({"Channels": [{"ChanName": "a"}, {"SigmaAlrt": 3}]})", {"Channels[1].SigmaAlrt"}},
      {R"({"Health_groups": [{"RootCause": {"ClusterLimit": 4, "Clusterlimt": 4}}]})",
       {"Health_groups[0].RootCause.Clusterlimt"}},
      {R"({"Outlane": {"Email_Notification_Exporter": {"smtp_hots": "h"}}})",
       {"Outlane.Email_Notification_Exporter.smtp_hots"}},
      {R"({"Networking": {"Enabled": true, "SNMP_Enabled_devices": [{"Device_IP": "1", "Comunity": "c"}]}})",
       {"Networking.SNMP_Enabled_devices[0].Comunity"}},
      {R"({"Monitoring_Alert_Threshold": {"Cpu_percent": 9}, "zookeeper": {"endpoint": "h:1"}})",
       {"Monitoring_Alert_Threshold.Cpu_percent"}},
      {R"({"Normara": {"TrainingSecs": 1}, "SNMP_Enabled_Devices": [{"Device_Name": "n"}]})", {}},
      // A value that no field takes is not looked into.
      {R"({"Extra": {"a": 1, "b": 2}})", {"Extra"}},
      // A section of the wrong kind is a decoding issue, not an untaken member.
      {R"({"AI_general": 5, "Channels": {"x": 1}})", {}},
  };
  for (const Case& c : cases) {
    auto found = untaken_members(c.text);
    ASSERT_TRUE(found) << c.text;
    EXPECT_EQ(found.value().places, c.places) << c.text;
    // Count and list agree here because each case stays below the number of places kept; the next
    // test goes past it.
    EXPECT_EQ(found.value().count, c.places.size()) << c.text;
  }
}

TEST(UntakenMembers, ManyAreCountedButOnlySoManyKept) {
  std::string text = "{\"General\": {";
  // Ten more than are kept, so the list stops at its bound while the count still covers them all.
  const std::size_t many = Configuration::DecodeContext::kMostUntakenKept + 10;
  // Builds \"x0\": 1,\"x1\": 1 and so on, with the comma before each member but the first.
  for (std::size_t i = 0; i < many; ++i) text += (i ? "," : "") + std::string("\"x") + std::to_string(i) + "\": 1";
  text += "}}";
  auto found = untaken_members(text);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value().places.size(), Configuration::DecodeContext::kMostUntakenKept);
  EXPECT_EQ(found.value().count, many);
  // The places kept are the first ones met, in text order, so x0 leads the list.
  EXPECT_EQ(found.value().places.front(), "General.x0");
}

// An error, not an empty result, which would read as if each member had been taken.
TEST(UntakenMembers, MalformedTextIsAnError) {
  EXPECT_FALSE(untaken_members("{\"General\": {"));
}

}  // namespace
}  // namespace untaken_members_test
