/*
 * Feeds configuration values to the functions that turn them into run settings and compares the
 * results with fixed expectations. The cases cover the sensor whitelist, database numbers, the
 * feed period, the choice of importer, the bus address, serial port parameters, reconnect pauses
 * and the MQTT server address. Many run from a table with one row per input, and each failure
 * there is labelled with its input. Besides normal values they pin the fallbacks and the exact
 * message texts, so rewording a message means changing it here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IntakeSettings.h"
#include "MqttImporter.h"
#include "ReconnectSchedule.h"
#include "SerialSettings.h"
#include "support/TempDir.h"

namespace Intakor {
namespace {

using namespace std::chrono_literals;

// Order and repeats are part of the result: channel ids come first as text, with 12 listed twice
// and the negative id kept. Group 1 has a tag name but isn't enabled, so "off" is left out, while
// the enabled group 2 adds its empty name.
TEST(IntakeSettings, WhitelistFromChannelsThenEnabledCycleTags) {
  Configuration::ConfigStruct c;
  c.Channels.resize(3);
  c.Channels[0].SensID = 12;
  c.Channels[1].SensID = -4;
  c.Channels[2].SensID = 12;
  c.Health_groups.resize(3);
  c.Health_groups[0].RootCause.Enabled = true;
  c.Health_groups[0].RootCause.CycleTagName = "cyc";
  c.Health_groups[1].RootCause.CycleTagName = "off";
  c.Health_groups[2].RootCause.Enabled = true;  // no tag name: the empty text
  EXPECT_EQ(set_sensor_id_list(from_configuration(c)),
            (std::vector<std::string>{"12", "-4", "12", "cyc", ""}));
}

// 0 is the result for any text that doesn't parse, so a caller can't tell it from a real 0. DB
// must be in capitals and may also follow the digits, as in DB12DB. DDBB3 gives 0 because the DB
// that remains once the inner one is taken out isn't taken out too. What is left must be wholly an
// int: a sign is accepted, blanks are not, and 2147483648, one past the largest int, gives 0
// instead of wrapping.
TEST(IntakeSettings, DatabaseNumberText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"DB3", 3}, {"3", 3}, {"", 0}, {"db3", 0}, {"DDBB3", 0}, {"DB", 0},
      {"DB12DB", 12}, {"x", 0}, {"+2", 2}, {"3 ", 0}, {"99999999999", 0},
      {"+-3", 0}, {"-2", -2}, {"2147483647", 2147483647}, {"2147483648", 0}, {"1e1", 0},
      {"0x2", 0}, {" 2", 0},
  };
  for (const auto& [text, db] : cases) EXPECT_EQ(parse_db_number(text), db) << text;
}

TEST(IntakeSettings, FeedPeriodMustBeAtLeastOneMillisecond) {
  IntakeSettings s;
  for (int rate : {0, -5}) {
    s.AiFeedRate = rate;
    auto st = check_settings(s);
    // An ASSERT, since the error text read next exists only when the check has failed.
    ASSERT_FALSE(st.ok()) << rate;
    EXPECT_EQ(st.error().text, "AI_general.AiFeedRate is " + std::to_string(rate) +
                                   ": the feed period must be at least 1 millisecond. Please "
                                   "correct it in config.json and restart");
  }
  s.AiFeedRate = 1;
  EXPECT_TRUE(check_settings(s).ok());
}

// Case is ignored but blanks are not trimmed. An unknown type has matched false and Stop::None, so
// stop alone doesn't reveal it; off and HTTP do match, yet carry a stop reason and don't count as
// a source. The two combined serial types also switch on cycle tag mode, and opcmqtt is a source
// without setting any of the three importer flags.
TEST(IntakeSettings, ImporterTypeTable) {
  using Stop = ImporterPlan::Stop;
  struct Case {
    std::string type;
    // The rows are filled by position, so swapping two of these flags would still compile.
    bool matched, source, serial, mqtt, redis, cycle;
    Stop stop;
  };
  const std::vector<Case> cases = {
      {"MQTT", true, true, false, true, false, false, Stop::None},
      {" mqtt", false, false, false, false, false, false, Stop::None},
      {"Redis", true, true, false, false, true, false, Stop::None},
      {"serial", true, true, true, false, false, false, Stop::None},
      {"opcmqtt", true, true, false, false, false, false, Stop::None},
      {"SerialMQTT", true, true, true, true, false, true, Stop::None},
      {"serialredis", true, true, true, false, true, true, Stop::None},
      {"off", true, false, false, false, false, false, Stop::Disabled},
      {"HTTP", true, false, false, false, false, false, Stop::Unsupported},
      {"sftp", false, false, false, false, false, false, Stop::None},
      {"", false, false, false, false, false, false, Stop::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ImporterPlan p = select_importers(c.type);
    EXPECT_EQ(p.matched, c.matched);
    EXPECT_EQ(p.counts_as_source, c.source);
    EXPECT_EQ(p.serial, c.serial);
    EXPECT_EQ(p.mqtt, c.mqtt);
    EXPECT_EQ(p.redis, c.redis);
    EXPECT_EQ(p.cycle_tag_mode, c.cycle);
    EXPECT_EQ(p.stop, c.stop);
  }
}

// A type that names no importer ends intake with a line that says which
// setting held what, and what it takes, before the line a reader knows.
TEST(IntakeSettings, ATypeThatNamesNoImporterIsNamedWithTheValuesItTakes) {
  // Starts with the quote that closes the shown value, so each expected line is the opening, the
  // value and then this text.
  const std::string takes = "\" names no importer (it takes mqtt, redis, serial, serialmqtt, serialredis, opcmqtt or "
                            "off, in any case). No data source found. Please configure a data source in config.json "
                            "and restart";
  EXPECT_EQ(no_importer_line("mqqt"), "Importer.Type \"mqqt" + takes);
  EXPECT_EQ(no_importer_line(" mqtt"), "Importer.Type \" mqtt" + takes);
  EXPECT_EQ(no_importer_line(""), "Importer.Type \"" + takes);
  // A line break in the setting is shown as a backslash and n, which keeps the message on one
  // line.
  EXPECT_EQ(no_importer_line("mq\ntt"), "Importer.Type \"mq\\ntt" + takes);
  EXPECT_EQ(no_importer_line(std::string(1000, 'x')),
            "Importer.Type \"" + std::string(kShownImporterTypeBytes, 'x') + "..." + takes);
  // Every value named is one that select_importers takes.
  for (const char* t : {"mqtt", "redis", "serial", "serialmqtt", "serialredis", "opcmqtt", "off", "OFF"}) {
    // The second condition is there for off, which is accepted but is no source.
    const ImporterPlan p = select_importers(t);
    EXPECT_TRUE(p.counts_as_source || p.stop == ImporterPlan::Stop::Disabled) << t;
  }
}

TEST(IntakeSettings, BusAddressFromTheEnvironment) {
  {
    // The inner block ends the life of these three objects before others for the same variables
    // are created below.
    TestSupport::ScopedEnv a("QVX_BUS_ADDRESS", nullptr);
    TestSupport::ScopedEnv u("QVX_BUS_USERNAME", nullptr);
    TestSupport::ScopedEnv p("QVX_BUS_PASSWORD", nullptr);
    BusSettings b = bus_settings_from_environment();
    EXPECT_EQ(b.address, "127.0.0.1:5005");
    EXPECT_EQ(b.username, "");
    EXPECT_EQ(b.password, "");
  }
  TestSupport::ScopedEnv a("QVX_BUS_ADDRESS", "127.0.0.1:6123");
  TestSupport::ScopedEnv u("QVX_BUS_USERNAME", "agent");
  TestSupport::ScopedEnv p("QVX_BUS_PASSWORD", "pw");
  EXPECT_EQ(bus_settings_from_environment().address, "127.0.0.1:6123");
  EXPECT_EQ(bus_settings_from_environment().username, "agent");
  EXPECT_EQ(bus_settings_from_environment().password, "pw");
}

// Each bad value is replaced on its own and adds one warning, in the order stop bits, parity,
// baud, data bits, timeout. Baud 12345 and 9 data bits pass through without a warning.
TEST(SerialSettings, ConfiguredValuesMapOntoPortSettings) {
  struct Case {
    double stop;
    std::string parity;
    int baud, bits, timeout;
    StopBits want_stop;
    Parity want_parity;
    int want_baud, want_bits;
    std::chrono::milliseconds want_timeout;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {1, "none", 115200, 8, 50, StopBits::One, Parity::None, 115200, 8, 50ms, {}},
      {1.5, "EVEN", 9600, 7, 30000, StopBits::OnePointFive, Parity::Even, 9600, 7, 30000ms, {}},
      {2, "Odd", 12345, 9, 1000, StopBits::Two, Parity::Odd, 12345, 9, 1000ms, {}},
      {3, "mark", 0, 0, 0, StopBits::One, Parity::None, 9600, 8, 1000ms,
       {"Invalid stop bits '3.0', falling back to 1\n", "Invalid parity 'mark', falling back to 'none'\n",
        "Invalid baud rate '0', falling back to '9600'\n", "Invalid dataBits '0', falling back to '8'\n",
        "Invalid read time out '0', falling back to '1000'\n"}},
      {1, "", -5, -1, -20, StopBits::One, Parity::None, 9600, 8, 1000ms,
       {"Invalid parity '', falling back to 'none'\n", "Invalid baud rate '-5', falling back to '9600'\n",
        "Invalid dataBits '-1', falling back to '8'\n",
        "Invalid read time out '-20', falling back to '1000'\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parity + " " + std::to_string(c.baud));
    SerialConfiguration r = getSerialConfiguration("/dev/ttyX", c.baud, c.parity, c.bits, c.stop, c.timeout);
    EXPECT_EQ(r.settings.port, "/dev/ttyX");
    EXPECT_EQ(r.settings.stop_bits, c.want_stop);
    EXPECT_EQ(r.settings.parity, c.want_parity);
    EXPECT_EQ(r.settings.baud, c.want_baud);
    EXPECT_EQ(r.settings.data_bits, c.want_bits);
    EXPECT_EQ(r.settings.read_timeout, c.want_timeout);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// A positive rate can still lack a constant, as 12345 does. The timer counts tenths of a second in
// one byte: 1000 ms gives 10, 50 ms gives 1 and not 0, which would switch the timer off, and 30000
// ms would be 300 but is held at 255.
TEST(SerialSettings, RatesAndInterCharacterTimer) {
  EXPECT_TRUE(baud_constant(50).has_value());
  EXPECT_TRUE(baud_constant(115200).has_value());
  EXPECT_TRUE(baud_constant(4000000).has_value());
  EXPECT_FALSE(baud_constant(12345).has_value());
  EXPECT_FALSE(baud_constant(14400).has_value());
  EXPECT_FALSE(baud_constant(0).has_value());
  EXPECT_EQ(vtime_tenths(1000ms), 10);
  EXPECT_EQ(vtime_tenths(50ms), 1);
  EXPECT_EQ(vtime_tenths(30000ms), 255);
}

TEST(ReconnectSchedule, MqttPausesOverPasses) {
  std::vector<long> got;
  auto p = kMqttFirstPause;
  for (int pass = 0; pass <= 25; ++pass) {
    // Each result is passed back in as the current pause, as the schedule expects.
    p = mqtt_reconnect_pause(pass, p);
    got.push_back(static_cast<long>(p.count()));
  }
  std::vector<long> want;
  for (long s : {10L, 30L, 60L, 300L}) want.insert(want.end(), 5, s);
  want.insert(want.end(), 6, 3600L);
  EXPECT_EQ(got, want);
}

// The first step lasts one call longer than in the MQTT schedule: failures 0 to 5 give 5, 6 to 10
// give 30, 11 to 15 give 60, 16 to 20 give 300, and 3600 follows from 21.
TEST(ReconnectSchedule, SerialPausesOverFailures) {
  std::vector<long> got;
  auto p = kSerialFirstPause;
  for (int failures = 0; failures <= 22; ++failures) {
    p = serial_retry_pause(failures, p);
    got.push_back(static_cast<long>(p.count()));
  }
  std::vector<long> want;
  want.insert(want.end(), 6, 5L);
  for (long s : {30L, 60L, 300L}) want.insert(want.end(), 5, s);
  want.insert(want.end(), 2, 3600L);
  EXPECT_EQ(got, want);
}

TEST(MqttAddress, SchemeAndDefaultHost) {
  EXPECT_EQ(mqtt_server_uri("broker.local", "1883"), "tcp://broker.local:1883");
  EXPECT_EQ(mqtt_server_uri("ssl://broker.local", "8883"), "ssl://broker.local:8883");
  EXPECT_EQ(mqtt_server_uri("", "1883"), "tcp://127.0.0.1:1883");
}

}  // namespace
}  // namespace Intakor
