// Start-up pieces: the start-up copy of the configuration with this
// program's own sections, its file read and the choice of use case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "DetectionFixture.h"
#include "Startup.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

// A value of the wrong type does not spoil the rest: Memory_percentage is given as the text "x"
// and reads as 0, while Cpu_percentage beside it keeps its 80.
TEST(Startup, TheStartupCopyHasNoPresetsAndCarriesTheProgramsOwnSections) {
  auto c = decode_startup_config(
      R"({"Outlane":{"DeviceName":"Press 7","OutputLocation":"10.0.0.2:6379"},)"
      R"("Monitoring_Alert_Threshold":{"Cpu_percentage":80,"Memory_percentage":"x"},)"
      R"("SNMP_Enabled_Devices":[{"Device_Name":"sw1","Device_IP":"10.0.0.9"}]})");
  EXPECT_FALSE(c.base.Outlane.SendRaw);
  EXPECT_EQ(c.base.Outlane.OutputLocation, "10.0.0.2:6379");
  EXPECT_EQ(c.Monitoring_Alert_Threshold.Cpu_percentage, 80);
  EXPECT_EQ(c.Monitoring_Alert_Threshold.Memory_percentage, 0);
  ASSERT_EQ(c.SNMP_Enabled_Devices.size(), 1u);
  EXPECT_EQ(c.SNMP_Enabled_Devices[0].Device_IP, "10.0.0.9");

  // Text that is not JSON gives a configuration with default values. The caller gets no error, so
  // it cannot tell this from an empty configuration.
  auto broken = decode_startup_config("{not json");
  EXPECT_EQ(broken.base.Outlane.DeviceName, "");
  EXPECT_FALSE(broken.base.Outlane.SendRaw);
}

// Runs the read first without and then with the file, in a temporary root, so the error text and
// the content are both checked against the same path.
TEST(Startup, TheConfigurationIsReadOnlyFromItsOnePlace) {
  TestSupport::TempDir dir("dispatra-startup");
  const std::string root = dir.path().string() + "/";
  auto missing = readCfg2(root);
  ASSERT_FALSE(missing);
  // The doubled slash is part of the expected message. It does no harm when opening the file,
  // because the file system takes repeated slashes as one.
  EXPECT_NE(missing.error().text.find("config//config.json"), std::string::npos);
  std::filesystem::create_directories(dir.path() / "config");
  {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before readCfg2 opens it.
    std::ofstream(dir.path() / "config/config.json") << R"({"General":{}})";
  }
  auto text = readCfg2(root);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text.value(), R"({"General":{}})");
}

// Covers the four combinations of the two flags: apm is chosen exactly when neither security nor
// vision is asked for.
TEST(Startup, SecurityAndVisionRunTogetherAndApmIsTheDefault) {
  EXPECT_EQ(pick_use_cases(false, false), (UseCases{.security = false, .vision = false, .apm = true}));
  EXPECT_EQ(pick_use_cases(false, true), (UseCases{.security = false, .vision = true, .apm = false}));
  EXPECT_EQ(pick_use_cases(true, false), (UseCases{.security = true, .vision = false, .apm = false}));
  EXPECT_EQ(pick_use_cases(true, true), (UseCases{.security = true, .vision = true, .apm = false}));
  // The channel ids of the built configuration must equal the ones the record tests expect in
  // their envelopes.
  const config conf = make_conf();
  EXPECT_EQ(conf.Sync_configuration.Channel_defid, "Vb3nQ8rKt1LmX6wPz0YhC4dJ2gF9sEaN5uTo7iBkHq+=");
  EXPECT_EQ(conf.Async_configuration.Channel_defid, "Hk8Tq2Lw+Rn5Zb7Mc1Xv3Pd9Fg0Js4Ya6Ne+Ui2Ow8E=");
}

// Both ends of the range are covered: values below 1 are refused with the value quoted, and large
// ones because of the window size they lead to. 10000 still passes, 3000000 does not.
TEST(Startup, TheSettingsThatSizeTheAlertWindowsAreCheckedAsATable) {
  const struct {
    std::int32_t split;
    bool ok;
    const char* error;
  } cases[] = {
      {1, true, ""},
      {4, true, ""},
      {10000, true, ""},
      {0, false, "AI_general.SplitCounter must be at least 1 (it is 0)"},
      {-5, false, "AI_general.SplitCounter must be at least 1 (it is -5)"},
      {2147483647, false, "AI_general.SplitCounter 2147483647 makes the alert windows hold up to "},
      {3000000, false, "more than 67108864"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each row, so SplitCounter is the one setting that differs between
    // them.
    auto config = testing_config::two_groups();
    config.AI_general.SplitCounter = c.split;
    auto st = check_apm_settings(config);
    EXPECT_EQ(st.ok(), c.ok) << c.split;
    // The error is read just for refused rows, since an accepted status has none. The search is
    // for a part of the text, so the computed window size after "up to " is not fixed here.
    if (!c.ok) {
      EXPECT_NE(st.error().text.find(c.error), std::string::npos) << st.error().text;
    }
  }
}

}  // namespace
}  // namespace Dispatra
