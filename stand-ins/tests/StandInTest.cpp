// The stand-ins of the outside programs, run as the launcher runs them.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fstream>

#include "../../Dispatra/tests/TestImages.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "VisionImage.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/TempDir.h"

namespace {
using namespace std::chrono_literals;

// The temporary directory is the program's working directory, so the log it writes as
// data/Exporter/messages.log is found under root. Each log line is expected to be the channel
// name, one space and the message.
TEST(ExporterStandIn, WritesEveryMessageOfItsChannelsOneALine) {
  TestSupport::RedisServer server;
  TestSupport::TempDir root;
  TestSupport::ProgramRunner::Options o;
  o.args = {"-QVX_API_KEY", "k", "-redis=" + server.address(), "-crypto", "QUORVEX_580"};
  o.cwd = root.path();
  TestSupport::ProgramRunner exporter(QVX_BINARY_DIR "/stand-ins/Exporter", o);
  // Redis keeps no published message for later subscribers, so both subscriptions must exist
  // before the first PUBLISH; otherwise messages would be lost and the wait below would run out.
  ASSERT_TRUE(server.wait_for_subscribers("APM_SYNC_JSON"));
  ASSERT_TRUE(server.wait_for_subscribers("APM_ASYNC_JSON"));

  server.command({"PUBLISH", "APM_SYNC_JSON", "{\"feed\":1}"});
  // This message holds a real line break. The log is expected to show it as a backslash and an n,
  // so that one message stays one line.
  server.command({"PUBLISH", "APM_ASYNC_JSON", "two\nlines"});
  server.command({"PUBLISH", "Other", "not relayed"});
  server.command({"PUBLISH", "APM_SYNC_JSON", "{\"feed\":2}"});
  // Each channel has a subscription of its own, so the order holds within a
  // channel; lines of the two channels may interleave either way.
  auto lines_of = [&](const std::string& channel) {
    // The log is read afresh on every call, so a polling caller sees it grow. The space after the
    // channel name in the prefix test keeps a longer name that begins the same way from matching.
    std::vector<std::string> out;
    std::istringstream in(root.read("data/Exporter/messages.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(channel + " ", 0) == 0) out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> sync = {"APM_SYNC_JSON {\"feed\":1}", "APM_SYNC_JSON {\"feed\":2}"};
  const std::vector<std::string> async = {"APM_ASYNC_JSON two\\nlines"};
  // Whole lists are compared, so a lost, doubled or reordered message within a channel keeps the
  // condition false until the 20 seconds are over.
  EXPECT_TRUE(TestSupport::wait_for([&] { return lines_of("APM_SYNC_JSON") == sync && lines_of("APM_ASYNC_JSON") == async; },
                                    20s))
      << root.read("data/Exporter/messages.log");
  std::string all = root.read("data/Exporter/messages.log");
  // Two lines from APM_SYNC_JSON and one from APM_ASYNC_JSON make 3. An unescaped line break or a
  // relayed "Other" message would make it 4.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;  // one line each, "Other" not relayed

  // The security use case's three channels too.
  for (const char* channel : {"Security_Sync_JSON", "Security_Async_JSON", "QVXAlert_JSON"}) {
    ASSERT_TRUE(server.wait_for_subscribers(channel)) << channel;
    server.command({"PUBLISH", channel, "{}"});
    EXPECT_TRUE(TestSupport::wait_for([&] { return lines_of(channel) == std::vector<std::string>{channel + std::string(" {}")}; },
                                      20s))
        << channel << root.read("data/Exporter/messages.log");
  }

  // It survives a server restart and subscribes again.
  server.restart();
  // The restart ends the old subscriptions, so the test must again wait for a new one before it
  // publishes.
  ASSERT_TRUE(server.wait_for_subscribers("APM_SYNC_JSON"));
  server.command({"PUBLISH", "APM_SYNC_JSON", "after"});
  // Only the new line is searched for, so the check does not depend on what the log held before
  // the restart.
  EXPECT_TRUE(TestSupport::wait_for(
      [&] { return root.read("data/Exporter/messages.log").find("APM_SYNC_JSON after\n") != std::string::npos; },
      20s));
}

// One result per named JPEG (its bytes as they are) or a generated image of
// the given size, published through the wrapper in either crypto mode.
TEST(VisionEngineStandIn, PublishesAResultPerImageInEitherCryptoMode) {
  // The two cases change both settings at once: generated images go out enciphered ("None"), the
  // named file goes out in pass-through mode ("QUORVEX_580").
  struct Case {
    const char* crypto;
    bool from_file;
  };
  for (const Case c : {Case{"None", false}, Case{"QUORVEX_580", true}}) {
    SCOPED_TRACE(c.crypto);
    TestSupport::RedisServer server;
    TestSupport::TempDir dir;
    const std::string key = "vision-stand-in-key";
    // The bus key of the vision road: its device id ends in "_CV".
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchCv, "true"));
    // The test process must hold the same crypto mode, device id and API key as the program it
    // starts, or it could not decipher the results. The -cv switch has to be set before
    // deviceMAC() is called here, as the id depends on it.
    SafeRedis::set_process_values(c.crypto, SafeRedis::deviceMAC(), key);
    // The switches are shared by the whole test process, so they are put back for the tests that
    // follow; the process values set above stay in use.
    SafeRedis::Switches().reset_to_defaults();
    SafeRedis::RedisClient client(server.address());
    // The subscription is made before the engine starts, because without -wait_subscribers the
    // engine does not hold back its first result.
    auto sub = SafeRedis::Subscribe(client, "ComputerVisionOutput", SafeRedis::Custom_decrypt);
    const auto jpeg = Dispatra::TestImages::jpeg(20, 10);
    TestSupport::ProgramRunner::Options o;
    // GroupID, Status and NormalConfidence are given values other than the engine's defaults (1,
    // Pass and 0.98), so finding them in the result shows that the switches were used.
    o.args = {"-QVX_API_KEY", key, "-redis=" + server.address(), "-crypto", c.crypto, "-GroupID", "4",
              "-Status", "Fail", "-NormalConfidence", "0.05"};
    if (c.from_file) {
      // A file "<id>_<Class>.jpg" is image <id>, as the engine's stand-in has it.
      std::ofstream(dir.path() / "part-17_Scratch.jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
      o.args.push_back((dir.path() / "part-17_Scratch.jpg").string());
    } else {
      o.args.insert(o.args.end(), {"-width", "32", "-height", "24", "-count", "2"});
    }
    TestSupport::ProgramRunner engine(QVX_BINARY_DIR "/stand-ins/VisionEngine", o);
    const int expected = c.from_file ? 1 : 2;
    for (int i = 1; i <= expected; ++i) {
      auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, 20s);
      ASSERT_TRUE(got) << engine.errors();
      const auto r = nlohmann::json::parse(got.value());
      // For the file, the stem "part-17_Scratch" is cut at its first underscore, giving "part-17".
      // Generated images are numbered from 1 in the order they are published, so the loop index
      // gives the id.
      EXPECT_EQ(r["ImageID"], c.from_file ? "part-17" : "image-" + std::to_string(i));
      EXPECT_EQ(r["GroupID"], 4);
      EXPECT_EQ(r["Status"], "Fail");
      // This is an exact comparison of doubles, so the number as written in the JSON must read
      // back as the very same value.
      EXPECT_EQ(r["NormalConfidence"], 0.05);
      for (const char* k : {"ShiftID", "GroupName", "InspectionCount", "Classification", "Confidence", "QualityScore"})
        EXPECT_TRUE(r.contains(k)) << k;
      auto image = Dispatra::decode_base64(r["B64ImgData"].get<std::string>());
      ASSERT_TRUE(image);
      // A named file must arrive byte for byte. The bytes of a generated image depend on the JPEG
      // encoder, so only its width and height are compared.
      if (c.from_file)
        EXPECT_EQ(image.value(), jpeg);
      else
        EXPECT_EQ(Dispatra::TestImages::jpeg_size(image.value()), std::make_pair(32, 24));
    }
    auto status = engine.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << engine.errors();
  }
}

// The security feeds publish each line of their file on their channel, the
// detector's events enciphered as the wrapper does unless pass-through.
TEST(SecurityFeedStandIns, PublishTheirFilesMessagesOnTheirChannels) {
  // Program and channel are separate fields because they can differ: the binary NetworkDevices
  // publishes on Network_Devices.
  struct Case {
    const char* program;
    const char* channel;
    const char* crypto;
  };
  // Only Normara is run in both crypto modes, since the feeds encipher messages on that channel
  // alone.
  for (const Case c : {Case{"Normara", "Normara", "None"}, Case{"Normara", "Normara", "QUORVEX_580"},
                       Case{"Sensors", "Sensors", "None"}, Case{"NetworkDevices", "Network_Devices", "None"}}) {
    SCOPED_TRACE(std::string(c.program) + " " + c.crypto);
    TestSupport::RedisServer server;
    TestSupport::TempDir dir;
    const std::string key = "security-feed-key";
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values(c.crypto, SafeRedis::deviceMAC(), key);
    SafeRedis::Switches().reset_to_defaults();
    // Of these four lines the comment and the blank one are skipped, which leaves two messages.
    std::ofstream(dir.path() / "m.jsonl") << "# comment\n{\"a\":1}\n\n{\"b\":2}\n";
    SafeRedis::RedisClient client(server.address());
    // The client's own subscribe is used instead of the wrapper's, so the channel name is plain
    // and the payload arrives just as it was sent.
    auto sub = client.subscribe(c.channel);
    ASSERT_TRUE(sub);
    TestSupport::ProgramRunner::Options o;
    o.args = {"-QVX_API_KEY", key, "-redis=" + server.address(), "-crypto", c.crypto, (dir.path() / "m.jsonl").string()};
    TestSupport::ProgramRunner feed(std::string(QVX_BINARY_DIR "/stand-ins/") + c.program, o);
    for (const char* expected : {"{\"a\":1}", "{\"b\":2}"}) {
      auto got = sub.value().receive_for(20s);
      ASSERT_TRUE(got) << feed.errors();
      const bool plain = std::string(c.program) != "Normara" || std::string(c.crypto) == "QUORVEX_580";
      EXPECT_EQ(plain ? got.value() : SafeRedis::Custom_decrypt(SafeRedis::bus_key(), got.value()), expected);
      // Comparing the raw payload too proves that it really was enciphered, which a match after
      // deciphering alone might not show.
      if (!plain) {
        EXPECT_NE(got.value(), expected);
      }
    }
    auto status = feed.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << feed.errors();
  }
}

// The learned bounds go into monitoring_<i>_UB through the wrapper, so the
// resource monitor reads them back with Mget in either crypto mode;
// arguments that are no bound change nothing.
TEST(MonitoringBoundsStandIn, WritesTheBoundKeysThroughTheWrapper) {
  const std::string key = "monitoring-bounds-key";
  for (const char* crypto : {"None", "QUORVEX_580"}) {
    SCOPED_TRACE(crypto);
    TestSupport::RedisServer server;
    ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
    SafeRedis::set_process_values(crypto, SafeRedis::deviceMAC(), key);
    SafeRedis::Switches().reset_to_defaults();
    auto run = [&](std::vector<std::string> args) {
      TestSupport::ProgramRunner::Options o;
      o.args = {"-QVX_API_KEY", key, "-redis=" + server.address(), "-crypto", crypto};
      o.args.insert(o.args.end(), args.begin(), args.end());
      TestSupport::ProgramRunner p(QVX_BINARY_DIR "/stand-ins/MonitoringBounds", o);
      auto status = p.wait_exit(20s);
      // A run that does not end in time gives -1, which matches no status expected below.
      return status ? TestSupport::exit_code(*status) : -1;
    };
    SafeRedis::RedisClient client(server.address());
    // Mget answers in the order of these keys. Bound 15 is never written, so the last place shows
    // what a missing key looks like.
    const std::vector<std::string> keys = {"monitoring_14_UB", "monitoring_16_UB", "monitoring_18_UB",
                                           "monitoring_15_UB"};
    // 13 and 19 lie just outside the accepted range 14..18. In {"14=0.4", "x=1"} the first bound
    // is valid, but all arguments are parsed before anything is written, so it must not be stored
    // either.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {}, {"14"}, {"13=0.4"}, {"19=0.4"}, {"14=abc"}, {"14=nan"}, {"14=0.4", "x=1"}, {"014x=1"}}) {
      EXPECT_EQ(run(bad), 2) << (bad.empty() ? "(none)" : bad.back());
    }
    auto none = SafeRedis::Mget(client, keys, SafeRedis::Custom_decrypt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), (std::vector<std::string>{"nil", "nil", "nil", "nil"}));

    // The bound's text is stored as given, so "1e-3" comes back as "1e-3" and not as 0.001.
    // Negative bounds are accepted.
    ASSERT_EQ(run({"14=0.4", "16=1e-3", "18=-2.5"}), 0);
    auto got = SafeRedis::Mget(client, keys, SafeRedis::Custom_decrypt);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), (std::vector<std::string>{"0.4", "1e-3", "-2.5", "nil"}));
    // In plain the key is there only in pass-through mode.
    EXPECT_EQ(server.command({"GET", "monitoring_14_UB"}), SafeRedis::pass_through() ? "0.4" : "(nil)");
  }
}

// Started as the security edition's launcher starts them (no file, in the
// agent root), the event detector publishes the root's sample events once
// the output program listens and the sensors program the device's readings
// of the configured security channels, under their sensor ids, at the feed
// rate; both stay running.
TEST(SecurityFeedStandIns, AsTheLauncherStartsThemFeedTheUseCaseAndStayRunning) {
  TestSupport::RedisServer server;
  TestSupport::TempDir root;
  const std::string key = "security-feed-key";
  // The programs get no -QVX_API_KEY here, so they take the key from this file, and it must equal
  // the one above. BearingTemp is no security channel and must be left out of the readings.
  root.write("config/config.json", R"({"General": {"APIkey": "security-feed-key"},
    "AI_general": {"AiFeedRate": 100},
    "Channels": [{"ChanName": "security_0", "SensID": 200}, {"ChanName": "monitoring_15", "SensID": 215},
                 {"ChanName": "BearingTemp", "SensID": 101}]})");
  root.write("samples/events.jsonl", "# two events\n{\"e\":1}\n{\"e\":2}\n");
  ASSERT_TRUE(SafeRedis::Switches().set(SafeRedis::kSwitchSecurity, "true"));
  // No -crypto is passed to the programs, so deciphering their events relies on their default mode
  // enciphering as "None" does.
  SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), key);
  SafeRedis::Switches().reset_to_defaults();
  SafeRedis::RedisClient client(server.address());
  TestSupport::ProgramRunner::Options o;
  // Naming no message file is what selects the launcher behaviour. Both programs then open their
  // files relative to the working directory, hence the cwd below.
  o.args = {"-security", "-redis=" + server.address()};
  o.cwd = root.path();

  auto readings = client.subscribe("SensorValues");
  ASSERT_TRUE(readings);
  TestSupport::ProgramRunner sensors(QVX_BINARY_DIR "/stand-ins/Sensors", o);
  for (int i = 0; i < 3; ++i) {
    auto got = readings.value().receive_for(20s);
    ASSERT_TRUE(got) << sensors.output() << sensors.errors();
    auto m = nlohmann::json::parse(got.value());
    ASSERT_EQ(m.size(), 2u) << got.value();
    for (const char* id : {"200", "215"}) {
      ASSERT_TRUE(m.contains(id) && m[id].is_array() && m[id].size() == 1 && m[id][0].is_number()) << got.value();
    }
    EXPECT_EQ(m["200"][0], 0);
    // Id 215 belongs to monitoring_15, the share of memory in use, which is above 0 and at most 1.
    EXPECT_GT(m["215"][0].get<double>(), 0.0);
    EXPECT_LE(m["215"][0].get<double>(), 1.0);
  }
  EXPECT_NE(sensors.output().find("on SensorValues every 100 ms"), std::string::npos) << sensors.output();

  TestSupport::ProgramRunner normara(QVX_BINARY_DIR "/stand-ins/Normara", o);
  // Subscribing only after this output shows that the detector holds its events back: it polls the
  // subscriber count and publishes the first event once this subscription is counted.
  ASSERT_TRUE(normara.wait_for_output("waiting for the output program", 20s)) << normara.errors();
  auto events = client.subscribe("Normara");
  ASSERT_TRUE(events);
  for (const char* expected : {"{\"e\":1}", "{\"e\":2}"}) {
    auto got = events.value().receive_for(20s);
    ASSERT_TRUE(got) << normara.output() << normara.errors();
    EXPECT_EQ(SafeRedis::Custom_decrypt(SafeRedis::bus_key(), got.value()), expected);
  }
  // This line is printed after the last event and its one-second pause, just before the endless
  // sleep, so the check that follows finds the detector in its final state.
  ASSERT_TRUE(normara.wait_for_output("published 2 of 2 events", 20s)) << normara.output();
  // An empty result means that the program had not ended within the time given.
  EXPECT_FALSE(normara.wait_exit(200ms).has_value());
  EXPECT_FALSE(sensors.wait_exit(10ms).has_value());
}

TEST(WatcherStandIn, StaysAliveUntilKilled) {
  TestSupport::ProgramRunner::Options o;
  o.args = {"-security", "-crypto", "QUORVEX_580"};
  TestSupport::ProgramRunner watcher(QVX_BINARY_DIR "/stand-ins/Watcher", o);
  EXPECT_FALSE(watcher.wait_exit(500ms).has_value());
  watcher.signal(SIGKILL);
  auto status = watcher.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  // The status must show an end by signal; a return from main would be reported as a normal exit.
  EXPECT_TRUE(WIFSIGNALED(*status));
}

}  // namespace
