// The vision use case as `EDITION=cv scripts/run` starts it: the vision
// edition's launcher on a fresh root with the sample camera line's
// configuration and images, this build's output program, the stand-ins of
// the outside programs (lib/Inlet, lib/Watcher, lib/Exporter, the vision
// engine lib/engine.py run with python3, which runs lib/VisionEngine) and
// an S3-compatible store (s3rver) named by the environment. With no vision
// model the launcher runs the engine's training first; then each sample
// image becomes a cvSync record, the defective one a cvAsync alert too, and
// its image is stored. A second start finds the model and trains no more.
// SIGTERM stops everything in order and leaves nothing running. The output
// program uses the bus at 127.0.0.1:5005, hence the fixed port.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "EditionRoot.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"
#include "support/S3Server.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace vision_edition_5005_scenario {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "vision-edition-api-key-0123456789";
const bool kSlow = TestSupport::emulated();
const std::chrono::seconds kLong = kSlow ? 240s : 90s;

// The records of a message; none for what does not parse as an envelope.
nlohmann::json records_of(const std::string& text) {
  auto msg = nlohmann::json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("feed") || !msg["feed"].is_array()) return nlohmann::json::array();
  return msg["feed"];
}

class VisionEdition : public ::testing::Test {
 protected:
  void SetUp() override {
    EditionTest::lay_out(root_, "cv", {"Dispatra"}, {"Watcher", "Exporter", "Inlet", "VisionEngine"}, {});
    fs::copy_file(QVX_SOURCE_DIR "/stand-ins/engine.py", root_.path("lib/engine.py"));
    fs::create_directories(root_.path("samples"));
    fs::copy(QVX_SOURCE_DIR "/samples/cv/images", root_.path("samples/images"));
    std::ifstream in(QVX_SOURCE_DIR "/samples/cv/config.json");
    nlohmann::json config = nlohmann::json::parse(in);
    config["General"]["APIkey"] = kKey;
    root_.write("config/config.json", config.dump(1));
  }

  // Starts the launcher as scripts/run does, with the store in its
  // environment.
  void start() {
    TestSupport::ProgramRunner::Options lo;
    lo.cwd = root_.root();
    lo.unset_env = {"QVX_API_KEY", "api_key"};
    lo.set_env = {{"QUORVEX_S3_ENDPOINT", s3_.endpoint()},
                  {"QUORVEX_S3_ACCESS_KEY_ID", TestSupport::S3Server::kAccessKeyId},
                  {"QUORVEX_S3_SECRET_ACCESS_KEY", TestSupport::S3Server::kSecretAccessKey}};
    launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
  }
  void stop() {
    ASSERT_FALSE(launcher_->wait_exit(10ms).has_value()) << diagnostics();
    launcher_->signal(SIGTERM);
    auto status = launcher_->wait_exit(kSlow ? 120s : 60s);
    ASSERT_TRUE(status.has_value()) << diagnostics();
    EXPECT_EQ(TestSupport::exit_code(*status), 0) << diagnostics();
    EXPECT_NE(launcher_->output().find("[*] Quorvex ended"), std::string::npos) << diagnostics();
    EXPECT_TRUE(TestSupport::wait_for([&] { return EditionTest::processes_in(root_.root()).empty(); }, 30s))
        << "left running:\n" << EditionTest::command_lines(EditionTest::processes_in(root_.root())) << diagnostics();
  }
  std::string diagnostics() const {
    return "\n--- launcher:\n" + (launcher_ ? launcher_->output() + launcher_->errors() : "") +
           EditionTest::logs_of(root_);
  }

  TestSupport::S3Server s3_;
  TestSupport::AgentRoot root_;
  std::optional<TestSupport::ProgramRunner> launcher_;
};

TEST_F(VisionEdition, TrainsThenRecordsEveryImageStoresItAndStartsAgainWithoutTraining) {
  // Two truncated images among the sample's: no record, no alert, nothing
  // stored; the console says the cause once, naming the first, and the log
  // names the other.
  const std::string whole = root_.read("samples/images/part-003_Scratch.jpg");
  ASSERT_GT(whole.size(), 200u);
  root_.write("samples/images/part-004_Scratch.jpg", whole.substr(0, whole.size() / 2));
  root_.write("samples/images/part-005_Scratch.jpg", whole.substr(0, whole.size() / 2));
  start();
  ASSERT_TRUE(launcher_->wait_for_output("Training Mode Set", 30s)) << diagnostics();
  ASSERT_TRUE(launcher_->wait_for_output("vision engine stand-in: trained Line1", kLong)) << diagnostics();
  ASSERT_TRUE(launcher_->wait_for_output("Training complete!", kLong)) << diagnostics();
  EXPECT_TRUE(fs::exists(root_.path("data/models/CV/Line1/CVmodel.pt")));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root_.launcher_log().find("[-] Everything started") != std::string::npos; }, kLong))
      << diagnostics();
  EXPECT_TRUE(launcher_->wait_for_output("[*] Running: lib/Dispatra, lib/Exporter", 10s)) << diagnostics();

  // What a user reads in the exporter's file (the engine waits for the
  // exporter too): one cvSync record per sample image; the scratched part
  // fails and raises the alert.
  auto records = [&](const std::string& channel) {
    std::vector<nlohmann::json> out;
    std::istringstream in(root_.read("data/Exporter/messages.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(channel + " ", 0) != 0) continue;
      for (const auto& r : records_of(line.substr(channel.size() + 1))) out.push_back(r);
    }
    return out;
  };
  auto synced = [&] {
    std::vector<std::string> ids;
    for (const auto& r : records("APM_SYNC_JSON")) {
      if (r.is_object() && r.contains("image_id")) ids.push_back(r.value("image_id", ""));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  ASSERT_TRUE(TestSupport::wait_for([&] { return synced().size() >= 3; }, kLong)) << diagnostics();
  EXPECT_EQ(synced(), (std::vector<std::string>{"part-001", "part-002", "part-003"}));
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& r : records("APM_ASYNC_JSON")) {
          if (r.is_object() && r.value("type", "") == "part-003" &&
              r.value("text_value", "").find("NonNormal Product classification detected") != std::string::npos)
            return true;
        }
        return false;
      },
      30s))
      << root_.read("data/Exporter/messages.log") << diagnostics();
  // The images are in the store, under the key, the device, the group and
  // the class.
  const auto keys = s3_.keys();
  const std::string prefix = std::string(kKey) + "/sample-camera/Line1/";
  for (const char* key : {"Normal/part-001.jpeg", "Normal/part-002.jpeg", "Scratch/part-003.jpeg"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), prefix + key), keys.end()) << key;
  }
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        return root_.read("data/logs/quorvex_Dispatra.txt").find("Image part-005 (group Line1) dropped: ") !=
               std::string::npos;
      },
      30s))
      << diagnostics();
  // The console line comes through the launcher's pipe, which may pass it
  // on after the log line of the next image is written.
  const std::string said = "[!] Image dropped: part-004 (group Line1) cannot be taken (";
  EXPECT_TRUE(launcher_->wait_for_output(said, 30s)) << diagnostics();
  EXPECT_EQ(TestSupport::occurrences(launcher_->output(), said), 1u) << diagnostics();
  EXPECT_EQ(TestSupport::occurrences(launcher_->output(), "[!] Image dropped: "), 1u) << diagnostics();
  for (const auto& key : keys) EXPECT_EQ(key.find("part-004"), std::string::npos) << key;
  for (const auto& key : keys) EXPECT_EQ(key.find("part-005"), std::string::npos) << key;
  stop();

  // Started again: the model is there, no training run.
  launcher_.reset();
  start();
  ASSERT_TRUE(launcher_->wait_for_output("Execute Mode set", 60s)) << diagnostics();
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return TestSupport::occurrences(root_.launcher_log(), "[-] Everything started") >= 2; }, kLong))
      << diagnostics();
  EXPECT_EQ(launcher_->output().find("Training Mode Set"), std::string::npos) << diagnostics();
  stop();
}

}  // namespace
}  // namespace vision_edition_5005_scenario
