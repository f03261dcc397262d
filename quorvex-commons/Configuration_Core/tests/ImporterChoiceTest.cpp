// What a training waits for, as the launcher says it: the configured
// importers' addresses, never their credentials.

#include "Configuration_Core/ImporterChoice.h"

#include <gtest/gtest.h>

namespace importer_choice_test {
namespace {

// All the importers are filled in once and only Type changes, so each text shows which settings
// that type picks. Type is matched without regard to case, a combined type joins two sources with
// `and`, and a type that reads from none of them, or is misspelt like mqqt, gives empty text.
TEST(ImporterSources, NameWhereEachConfiguredImporterReadsAndNoCredentials) {
  Configuration::ImporterSettings in;
  in.InputMQTT = {"127.0.0.1", "1883", "user-m", "secret-m", "quorvex/pump1"};
  in.InputRedis = {"10.0.0.2", "6379", "DB2", "user-r", "secret-r", "plant"};
  in.InputSerial.Port = "/dev/ttyUSB0";
  struct Case {
    const char* type;
    const char* text;
  } cases[] = {
      {"mqtt", "MQTT broker 127.0.0.1:1883, topic quorvex/pump1"},
      {"MQTT", "MQTT broker 127.0.0.1:1883, topic quorvex/pump1"},
      {"redis", "Redis 10.0.0.2:6379, topic plant"},
      {"serial", "serial port /dev/ttyUSB0"},
      {"SerialMqtt", "serial port /dev/ttyUSB0 and MQTT broker 127.0.0.1:1883, topic quorvex/pump1"},
      {"serialredis", "serial port /dev/ttyUSB0 and Redis 10.0.0.2:6379, topic plant"},
      {"opcmqtt", "the opcmqtt importer"},
      {"off", ""},
      {"http", ""},
      {"mqqt", ""},
  };
  for (const auto& c : cases) {
    in.Type = c.type;
    const std::string text = Configuration::importer_sources_text(in);
    EXPECT_EQ(text, c.text) << c.type;
    // The user names and passwords above all contain one of these two markers, so two searches
    // cover them.
    for (const char* secret : {"secret", "user-"}) EXPECT_EQ(text.find(secret), std::string::npos) << c.type;
  }
  in.Type = "mqtt";
  // The line break must come out as a backslash and an n, which keeps the text on one line and
  // stops a topic from starting a line of its own.
  in.InputMQTT.topic = "a\n[*] forged";
  EXPECT_EQ(Configuration::importer_sources_text(in), "MQTT broker 127.0.0.1:1883, topic a\\n[*] forged");
}

}  // namespace
}  // namespace importer_choice_test
