// The library's loader on real files: a table of configuration files, each
// decoded by Intialization in a fresh working directory with a controlled
// QUORVEX_EMAIL_* environment; then the file search and its exit.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Configuration_Core/Configuration.h"
#include "support/TempDir.h"

namespace {

using Configuration::ConfigStruct;
using TestSupport::ScopedCwd;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// EmailEnvironment looks up these names and no others. A variable the loader reads but this list
// lacks would leak in from the machine that runs the tests, and a case that sets a name absent
// from here would set nothing.
const char* const kEmailVariables[] = {"QUORVEX_EMAIL_LIST",     "QUORVEX_EMAIL_HOST",
                                       "QUORVEX_EMAIL_PORT",     "QUORVEX_EMAIL_USERNAME",
                                       "QUORVEX_EMAIL_PASSWORD", "QUORVEX_EMAIL_FROM_EMAILID"};

using Env = std::map<std::string, std::string>;

// Every e-mail variable unset unless `values` names it.
class EmailEnvironment {
 public:
  // Walks the fixed list, not `values`, so that a variable the case leaves out is also put under
  // control: it gets a null pointer, which here stands for unset, instead of keeping what the
  // shell gave it.
  explicit EmailEnvironment(const Env& values) {
    for (const char* v : kEmailVariables) {
      auto it = values.find(v);
      guards_.push_back(
          std::make_unique<ScopedEnv>(v, it == values.end() ? nullptr : it->second.c_str()));
    }
  }

 private:
  // The guards live exactly as long as this object. A test must therefore hold it in a named local
  // that outlasts its Intialization calls; a temporary would be gone at the end of its own
  // statement.
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// One row of the table. The texts in `files` are written in turn to the same path and read into
// the same global configuration, so `check` sees what is left after the last call, including
// whatever earlier calls put there.
struct LoaderCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of letters
  // and digits, as GoogleTest demands of parameter names.
  const char* name;
  std::vector<std::string> files;  // config/config.json for successive Intialization calls
  Env env;
  std::function<void(const ConfigStruct&)> check;
};

// Named in test listings by its case name, not by its bytes.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

const auto& email(const ConfigStruct& c) { return c.Outlane.Email_Notification_Exporter; }

// Each check is a lambda that returns nothing, as the ASSERT macros require. A failed ASSERT
// leaves only the lambda, which is enough to keep the indexing after it from running past a short
// list.
const LoaderCase kCases[] = {
    {"OnlyGeneralAiGeneralHealthGroupsChannels",
     {R"({"General":{"Device":"press-7","APIkey":"k-1","Default_LON":8.25},
          "AI_general":{"AiFeedRate":1000,"SplitCounter":3},
          "Health_groups":[{"GroupID":1,"DTNM":30,"Advanced":{"RL":5,"K":0.5},
             "RootCause":{"Enabled":true,"CycleTagType":"Accumulative","CycleTagName":"900"}}],
          "Channels":[{"ChanName":"b","SensID":102,"SigmaWarn":4.5,
             "FE_order":[{"FuncID":2,"FuncParam":[1.5,2]}]},
             {"ChanName":"a","SensID":101}]})"},
     {},
     [](const ConfigStruct& c) {
       EXPECT_EQ(c.General.Device, "press-7");
       EXPECT_EQ(c.General.APIkey, "k-1");
       // Compared with EXPECT_EQ and no tolerance: 8.25, like the 4.5 and 0.5 below, is an exact
       // binary fraction.
       EXPECT_EQ(c.General.Default_LON, 8.25);
       EXPECT_EQ(c.AI_general.AiFeedRate, 1000);
       EXPECT_EQ(c.AI_general.SplitCounter, 3);
       ASSERT_EQ(c.Health_groups.size(), 1u);
       EXPECT_EQ(c.Health_groups[0].DTNM, 30);
       EXPECT_EQ(c.Health_groups[0].Advanced.RL, 5);
       EXPECT_EQ(c.Health_groups[0].Advanced.K, 0.5);
       EXPECT_TRUE(c.Health_groups[0].RootCause.Enabled);
       EXPECT_EQ(c.Health_groups[0].RootCause.CycleTagName, "900");
       EXPECT_EQ(c.Health_groups[0].RootCause.CycleTagType, "Accumulative");
       ASSERT_EQ(c.Channels.size(), 2u);
       EXPECT_EQ(c.Channels[0].ChanName, "b");  // file order
       // The file lists b with sensor 102 before a with 101, so sorting by name or by sensor
       // number would swap the two and fail here.
       EXPECT_EQ(c.Channels[1].SensID, 101);
       EXPECT_EQ(c.Channels[0].SigmaWarn, 4.5);
       ASSERT_EQ(c.Channels[0].FE_order.size(), 1u);
       EXPECT_EQ(c.Channels[0].FE_order[0].FuncID, 2);
       EXPECT_EQ(c.Channels[0].FE_order[0].FuncParam, (std::vector<double>{1.5, 2}));
       // Nothing in this file mentions Outlane, so true can only come from the preset. The lines
       // after it pin the other absent members: the preset false, then empty text, zero and an
       // empty list.
       EXPECT_TRUE(c.Outlane.SendRaw);
       EXPECT_FALSE(c.General.Hidden_Featrix_Record);
       EXPECT_EQ(c.Importer.Type, "");
       EXPECT_EQ(c.Outlane.Mode, 0);
       EXPECT_TRUE(c.ComputerVision.ImageSources.empty());
     }},
    {"FuncParamsIsNotTheParameterKey",
     {R"({"Channels":[{"FE_order":[{"FuncID":3,"FuncParams":[1,2]}]}]})"},
     {},
     [](const ConfigStruct& c) {
       ASSERT_EQ(c.Channels.at(0).FE_order.size(), 1u);
       EXPECT_EQ(c.Channels[0].FE_order[0].FuncID, 3);
       // The misspelt key costs only its own value: the element is still made and its FuncID of 3
       // still decoded, while the parameter list stays empty and the load goes on.
       EXPECT_TRUE(c.Channels[0].FE_order[0].FuncParam.empty());
     }},
    {"IntegerKeysRefuseFractionExponentAndText",
     {R"({"Health_groups":[{"DTNM":30.5},{"DTNM":30.0},{"DTNM":3e1},
                           {"DTNM":30,"Hysteresis":"2","Intensity":7}],
          "AI_general":{"AiFeedRate":"1000","SplitCounter":5}})"},
     {},
     [](const ConfigStruct& c) {
       ASSERT_EQ(c.Health_groups.size(), 4u);
       // The spelling of the number decides, not its value: 30.0 and 3e1 are whole numbers, yet
       // they are refused like 30.5. Each refused key leaves its field at zero, and its element
       // still counts among the four.
       EXPECT_EQ(c.Health_groups[0].DTNM, 0);
       EXPECT_EQ(c.Health_groups[1].DTNM, 0);
       EXPECT_EQ(c.Health_groups[2].DTNM, 0);
       EXPECT_EQ(c.Health_groups[3].DTNM, 30);
       EXPECT_EQ(c.Health_groups[3].Hysteresis, 0);
       // The strictness runs one way only: a field of floating type takes the integer 7, while the
       // integer field above refuses the text \"2\".
       EXPECT_EQ(c.Health_groups[3].Intensity, 7.0);
       EXPECT_EQ(c.AI_general.AiFeedRate, 0);
       EXPECT_EQ(c.AI_general.SplitCounter, 5);  // decoding went on
     }},
    {"MissingLastBraceLeavesPresetsAndEnvironment",
     {R"({"Outlane":{"SendRaw":false},"General":{"Hidden_Featrix_Record":true,"Device":"d"})"},
     {{"QUORVEX_EMAIL_HOST", "mx.env"}, {"QUORVEX_EMAIL_PORT", "587"}},
     [](const ConfigStruct& c) {
       // SendRaw false and Device stand complete in the text before the point where it breaks off,
       // yet neither arrives: a text that does not parse is dropped whole. The presets and the
       // e-mail variables are applied all the same.
       EXPECT_TRUE(c.Outlane.SendRaw);
       EXPECT_FALSE(c.General.Hidden_Featrix_Record);
       EXPECT_EQ(c.General.Device, "");
       EXPECT_EQ(email(c).smtp_host, "mx.env");
       EXPECT_EQ(email(c).smtp_port, 587);
     }},
    {"SendRawFlagFalseTurnsPresetOff",
     {R"({"Outlane":{"SendRaw":false}})"},
     {},
     [](const ConfigStruct& c) { EXPECT_FALSE(c.Outlane.SendRaw); }},
    {"StalePeriodsPresetIsFiveAndComesBackOnTheNextRead",
     {R"({"AI_general":{"StalePeriods":3}})", R"({"AI_general":{"AiFeedRate":500}})"},
     {},
     [](const ConfigStruct& c) {
       // The first file set 3 and the second does not name the key. A plain field would keep the 3
       // from the earlier call, but this one has a preset, which each call puts back before the
       // file is decoded.
       EXPECT_EQ(c.AI_general.StalePeriods, 5);
       EXPECT_EQ(c.AI_general.AiFeedRate, 500);
     }},
    {"StalePeriodsFromTheFile",
     {R"({"AI_general":{"StalePeriods":3}})"},
     {},
     [](const ConfigStruct& c) { EXPECT_EQ(c.AI_general.StalePeriods, 3); }},
    {"SendRawTextFalseKeepsPreset",
     {R"({"Outlane":{"SendRaw":"false"}})"},
     {},
     [](const ConfigStruct& c) { EXPECT_TRUE(c.Outlane.SendRaw); }},
    {"LowerCaseKeysReachFields",
     {R"({"outlane":{"sendraw":false},"channels":[{"sensid":4}]})"},
     {},
     [](const ConfigStruct& c) {
       // Keys match without regard to case at each level: the section, the list and the members
       // inside its elements.
       EXPECT_FALSE(c.Outlane.SendRaw);
       EXPECT_EQ(c.Channels.at(0).SensID, 4);
     }},
    {"SmtpHostCaseVariant",
     {R"({"Outlane":{"Email_Notification_Exporter":{"Smtp_host":"mx.file"}}})"},
     {{"QUORVEX_EMAIL_HOST", "mx.env"}},
     [](const ConfigStruct& c) { EXPECT_EQ(email(c).smtp_host, "mx.file"); }},
    {"PortAsTextLeavesZeroForTheEnvironment",
     {R"({"Outlane":{"Email_Notification_Exporter":{"smtp_port":"25"}}})"},
     {{"QUORVEX_EMAIL_PORT", "587"}},
     [](const ConfigStruct& c) { EXPECT_EQ(email(c).smtp_port, 587); }},
    {"EnvironmentPortMustBeWholeInteger",
     {"{}"},
     {{"QUORVEX_EMAIL_PORT", "587x"}},
     [](const ConfigStruct& c) { EXPECT_EQ(email(c).smtp_port, 0); }},
    {"FileEmailSettingsBeatTheEnvironment",
     {R"({"Outlane":{"Email_Notification_Exporter":
          {"smtp_host":"mx.file","smtp_port":25,"smtp_password":"file-pw"}}})"},
     {{"QUORVEX_EMAIL_HOST", "mx.env"},
      {"QUORVEX_EMAIL_PORT", "587"},
      {"QUORVEX_EMAIL_PASSWORD", "env-pw"},
      {"QUORVEX_EMAIL_USERNAME", "env-user"},
      {"QUORVEX_EMAIL_LIST", "a@x,b@x"},
      {"QUORVEX_EMAIL_FROM_EMAILID", "agent@x"}},
     [](const ConfigStruct& c) {
       // The file wins for the three settings it gives: 25 stays although the environment says
       // 587. The environment only fills a setting that is still empty text or a zero port once
       // the file is decoded.
       EXPECT_EQ(email(c).smtp_host, "mx.file");
       EXPECT_EQ(email(c).smtp_port, 25);
       EXPECT_EQ(email(c).smtp_password, "file-pw");
       EXPECT_EQ(email(c).smtp_username, "env-user");  // empty in the file: filled
       EXPECT_EQ(email(c).smtp_to_email_list, "a@x,b@x");
       EXPECT_EQ(email(c).smtp_from_emailid, "agent@x");
       EXPECT_EQ(email(c).smtp_to_emailid, "");  // no variable for it
     }},
    {"LaterDuplicateKeyWins",
     {R"({"Outlane":{"Mode":1,"SendRaw":false,"Mode":2,"sendraw":true},
          "General":{"Device":"a"},"General":{"Location_Name":"hall"}})"},
     {},
     [](const ConfigStruct& c) {
       // Members are applied in file order, so 2 replaces 1. SendRaw and sendraw reach the same
       // field and follow the same rule, which is why the later true undoes the false.
       EXPECT_EQ(c.Outlane.Mode, 2);
       EXPECT_TRUE(c.Outlane.SendRaw);
       EXPECT_EQ(c.General.Device, "a");  // a repeated object merges
       EXPECT_EQ(c.General.Location_Name, "hall");
     }},
    {"NullLeavesEveryKindOfField",
     {R"({"General":{"Device":"d"},"Channels":[{"ChanName":"a"}]})",
      R"({"General":{"Device":null},"Channels":null,"Outlane":{"SendRaw":null},"Importer":null})"},
     {},
     [](const ConfigStruct& c) {
       // A null counts as no value, for text, lists, flags and whole sections alike: the device
       // and the channel from the first call survive, and SendRaw keeps its preset.
       EXPECT_EQ(c.General.Device, "d");
       ASSERT_EQ(c.Channels.size(), 1u);
       EXPECT_EQ(c.Channels[0].ChanName, "a");
       EXPECT_TRUE(c.Outlane.SendRaw);
     }},
    {"ListReplacedWholeWithZeroElements",
     {R"({"Channels":[{"ChanName":"a","SensID":1},{"ChanName":"b"}]})",
      R"({"Channels":[{"ChanName":"c"}]})"},
     {},
     [](const ConfigStruct& c) {
       // Unlike objects, a list does not merge: two channels become one. SensID is 0 and not the 1
       // of the old first channel, so the new element did not start as a copy of the one it
       // replaced.
       ASSERT_EQ(c.Channels.size(), 1u);
       EXPECT_EQ(c.Channels[0].ChanName, "c");
       EXPECT_EQ(c.Channels[0].SensID, 0);
     }},
    {"ObjectsMergeAcrossCalls",
     {R"({"General":{"Device":"d"},"Outlane":{"Mode":2}})",
      R"({"General":{"Location_Name":"hall"}})"},
     {},
     [](const ConfigStruct& c) {
       // The second file names General but not Device, and leaves Outlane out altogether. Both
       // keep their values, since a call writes only the members it finds and does not clear the
       // global first.
       EXPECT_EQ(c.General.Device, "d");
       EXPECT_EQ(c.General.Location_Name, "hall");
       EXPECT_EQ(c.Outlane.Mode, 2);
     }},
    {"SecondCallReappliesPresets",
     {R"({"Outlane":{"SendRaw":false},"General":{"Hidden_Featrix_Record":true}})", "{}"},
     {},
     [](const ConfigStruct& c) {
       // Even an empty object as the second file brings the two presets back, so a flag that has a
       // preset must stand in each file that wants the other value.
       EXPECT_TRUE(c.Outlane.SendRaw);
       EXPECT_FALSE(c.General.Hidden_Featrix_Record);
     }},
    {"EveryNestedRecordIsWired",
     {R"({"AI_Alg2":{"TrainingRows":50,"Score4PercentageError":0.25},
          "Closed_loop":{"Intergral_Gain":0.1,"Channels":[{"ChanName":"pid"}]},
          "Importer":{"Type":"serialmqtt","InputRedis":{"Port":"6379","DB":"0"},
            "InputMQTT":{"Port":"1883","topic":"t/#"},
            "InputSerial":{"BaudRate":9600,"StopBits":1.5},"InputSFTP":{"Port":22},
            "InputS3":{"Secret":"s"},"InputFile":{"BaseDirectory":"/d"}},
          "Outlane":{"Mode_Storage":{"Max_Rows":10,"Sync_freq":2.5},
            "Mode_Continuous":{"Max_async_freq":9},
            "Alert_Detection":{"NormalFaultDetection":{"Sensitivity":"high"},
              "PriorityFaultDetection":{"Enabled":true,"Channels":["a","b"]}},
            "TessaryExporter":{"Mode":1,"Output_MQTT":{"Port":1883,"topic_prefix":"p"}},
            "PortelloExporter":{"Force_DEVICE_ID":"f"},
            "ExternalExporter":{"Output_MQTT":{"Endpoint":"e"}},
            "NetworkConnection":{"Network_SSID":"w"}},
          "ComputerVision":{"IsBuildModel":true,"ImageSources":[{"ID":1,"AssetID":"asset"}]}})"},
     {},
     [](const ConfigStruct& c) {
       // Each section below has at least one member checked with a value that differs from its
       // default. A record left out of its parent's field table would keep the default and fail on
       // its own line.
       EXPECT_EQ(c.AI_Alg2.TrainingRows, 50);
       EXPECT_EQ(c.AI_Alg2.Score4PercentageError, 0.25);
       // 0.1 has no exact binary form, but the parser and the compiler both round it to the
       // nearest double, so equality still holds.
       EXPECT_EQ(c.Closed_loop.Intergral_Gain, 0.1);
       EXPECT_EQ(c.Closed_loop.Channels.at(0).ChanName, "pid");
       EXPECT_EQ(c.Importer.Type, "serialmqtt");
       // The Redis and MQTT importer ports are text fields, while the SFTP port and the exporter's
       // MQTT port below are integers. Quoting one of those, or unquoting one of these, would make
       // the loader refuse the value.
       EXPECT_EQ(c.Importer.InputRedis.Port, "6379");
       EXPECT_EQ(c.Importer.InputMQTT.topic, "t/#");
       EXPECT_EQ(c.Importer.InputSerial.BaudRate, 9600);
       EXPECT_EQ(c.Importer.InputSerial.StopBits, 1.5);
       EXPECT_EQ(c.Importer.InputSFTP.Port, 22);
       EXPECT_EQ(c.Importer.InputS3.Secret, "s");
       EXPECT_EQ(c.Importer.InputFile.BaseDirectory, "/d");
       EXPECT_EQ(c.Outlane.Mode_Storage.Max_Rows, 10);
       EXPECT_EQ(c.Outlane.Mode_Storage.Sync_freq, 2.5);
       EXPECT_EQ(c.Outlane.Mode_Continuous.Max_async_freq, 9.0);
       EXPECT_EQ(c.Outlane.Alert_Detection.NormalFaultDetection.Sensitivity, "high");
       EXPECT_EQ(c.Outlane.Alert_Detection.PriorityFaultDetection.Channels,
                 (std::vector<std::string>{"a", "b"}));
       EXPECT_EQ(c.Outlane.TessaryExporter.Mode, 1);
       EXPECT_EQ(c.Outlane.TessaryExporter.Output_MQTT.Port, 1883);
       EXPECT_EQ(c.Outlane.TessaryExporter.Output_MQTT.topic_prefix, "p");
       EXPECT_EQ(c.Outlane.PortelloExporter.Force_DEVICE_ID, "f");
       EXPECT_EQ(c.Outlane.ExternalExporter.Output_MQTT.Endpoint, "e");
       EXPECT_EQ(c.Outlane.NetworkConnection.Network_SSID, "w");
       EXPECT_TRUE(c.ComputerVision.IsBuildModel);
       EXPECT_EQ(c.ComputerVision.ImageSources.at(0).AssetID, "asset");
     }},
};

// Carries no state of its own: the configuration is a global, so the test body has to reset it for
// each case.
class LoaderTable : public ::testing::TestWithParam<LoaderCase> {};

// The directory, working directory and environment must all be in place before the first
// Intialization. Locals end in reverse order, so the working directory guard goes before the
// directory it points into.
TEST_P(LoaderTable, Decodes) {
  const LoaderCase& c = GetParam();
  TempDir dir("qvx-config");
  ScopedCwd cwd(dir.path());
  EmailEnvironment env(c.env);
  // Cases share one process-wide configuration and a call does not clear it. Without this reset, a
  // value from an earlier case would pass for a decoded one.
  Configuration::Configuration = ConfigStruct{};
  for (const std::string& file : c.files) {
    // The same path is overwritten for each text, with no reset between the calls, which is what
    // lets a case show merging and presets coming back.
    dir.write("config/config.json", file);
    Configuration::Intialization("config.json");
  }
  c.check(Configuration::Configuration);
}

// The case name replaces the default numeric suffix, so a single row can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Files, LoaderTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ConfigurationLoader, FallsBackToParentConfigFolderOnlyWhenOwnIsMissing) {
  TempDir dir("qvx-config");
  // The braces matter: with `Env()` this line would declare a function, and no variable would be
  // set or cleared.
  EmailEnvironment env(Env{});
  dir.write("config/config.json", R"({"General":{"Device":"parent"}})");
  std::filesystem::create_directories(dir.path() / "run");
  // The working directory is one level below the only config folder, so the first read has to go
  // through the parent path.
  ScopedCwd cwd(dir.path() / "run");

  Configuration::Configuration = ConfigStruct{};
  Configuration::Intialization("config.json");
  EXPECT_EQ(Configuration::Configuration.General.Device, "parent");

  // The path is relative to the temporary directory, not to the working directory. Both files now
  // exist, and the device changes from parent to own because the nearer one is tried first.
  dir.write("run/config/config.json", R"({"General":{"Device":"own"}})");
  Configuration::Intialization("config.json");
  EXPECT_EQ(Configuration::Configuration.General.Device, "own");
}

TEST(ConfigurationLoader, ReadErrorIsReturnedBesideTheBytes) {
  TempDir dir("qvx-config");
  std::filesystem::create_directories(dir.path() / "config" / "config.json");  // opens, will not read
  ScopedCwd cwd(dir.path());
  // A directory stands where the file should be. Opening it succeeds, so the search stops at the
  // first path and does not go on to the parent folder; the failure shows only in the status of
  // the read.
  Configuration::JsonFileBytes file = Configuration::readJsonFile("config.json");
  EXPECT_EQ(file.path, "config/config.json");
  EXPECT_FALSE(file.status.ok());
  EXPECT_TRUE(file.bytes.empty());

  EmailEnvironment env(Env{});
  Configuration::Configuration = ConfigStruct{};
  // Set against its preset on purpose: the true found after the call proves that presets are
  // applied even when the file could not be read.
  Configuration::Configuration.Outlane.SendRaw = false;
  Configuration::Intialization("config.json");
  EXPECT_TRUE(Configuration::Configuration.Outlane.SendRaw);
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. The pattern
// is matched against stderr and names the parent path, the last one tried. The folder that holds
// the temporary directory must have no config/config.json, or the fallback would find it.
TEST(ConfigurationLoaderDeathTest, NoFileAtEitherPathEndsWithStatus2) {
  TempDir dir("qvx-config");
  ScopedCwd cwd(dir.path());
  EXPECT_EXIT(Configuration::Intialization("config.json"), ::testing::ExitedWithCode(2),
              "open \\.\\.//config//config\\.json: No such file or directory");
}

TEST(ConfigurationLoader, ReportsProblemsByPathWithoutValues) {
  TempDir dir("qvx-config");
  ScopedCwd cwd(dir.path());
  EmailEnvironment env(Env{{"QUORVEX_EMAIL_PASSWORD", "env-secret"}});
  Configuration::Configuration = ConfigStruct{};

  // The API key is given as a number and the port as text, so both are refused and reported. The
  // password is valid, and must not show up beside the report of its neighbour.
  dir.write("config/config.json",
            R"({"General":{"APIkey":918273},"Outlane":{"Email_Notification_Exporter":
               {"smtp_password":"file-secret","smtp_port":"25"}}})");
  ::testing::internal::CaptureStderr();
  Configuration::Intialization("config.json");
  std::string wrong_types = ::testing::internal::GetCapturedStderr();
  // The report names the path and the two kinds, never the value: 918273 appears only as
  // `integer`.
  EXPECT_NE(wrong_types.find("General.APIkey: expected text, found integer"), std::string::npos)
      << wrong_types;
  EXPECT_NE(wrong_types.find("Outlane.Email_Notification_Exporter.smtp_port"), std::string::npos);

  // The text breaks off inside the secret itself, where a parser message that quotes its input
  // would print it.
  dir.write("config/config.json", R"({"General":{"APIkey":"file-secret)");
  ::testing::internal::CaptureStderr();
  Configuration::Intialization("config.json");
  std::string malformed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(malformed.find("not well-formed"), std::string::npos) << malformed;

  // Each output is searched for all three values, whichever file held them, so a value carried
  // over from the first load would also be caught in the second.
  for (const std::string& out : {wrong_types, malformed}) {
    EXPECT_EQ(out.find("file-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("env-secret"), std::string::npos) << out;
    EXPECT_EQ(out.find("918273"), std::string::npos) << out;
  }
}

}  // namespace
