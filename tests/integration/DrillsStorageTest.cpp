// Files the programs store when they do not get to finish writing them. The
// learning engine's model files, a training run killed with SIGKILL at many
// points of its store (each run at another file event) or meeting a full
// disk: every model file left behind is whole (the earlier version or the
// new one, never a part), an inference run on what is left either starts or
// names the missing file, and a full disk gives a clear error with the
// earlier bound limits intact. The feature-shaping program's input record
// on a full disk: the program ends with the error, and the record holds
// whole rows only.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/ProgramRunner.h"
#include "support/RedisServer.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace drills_storage_scenario {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kApiKey = "drills-store-api-key-0123456789abcdef";

// Two groups of two channels, a window of three cycles, bound limits.
std::string config() {
  std::string channels;
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    if (i) channels += ",";
    channels += R"({"ChanId": )" + std::to_string(i + 1) + R"(, "ChanName": ")" + names[i] +
                R"(", "Group": )" + std::to_string(i / 2 + 1) + R"(, "SampleRate": 100, "SensID": )" +
                std::to_string(i + 1) + R"(, "FE_order": [], "MeanCalGain": 0.5, "StdCalGain": 0.5,
                "SigmaWarn": 4, "SigmaAlert": 5})";
  }
  return R"({
  "General": {"APIkey": ")" + std::string(kApiKey) + R"(", "Hidden_Featrix_Record": false},
  "AI_general": {"AiFeedRate": 100, "SplitCounter": 3, "TrainingSecs": 4, "BoundsLimit": true,
                 "InitialPeriodSecs": 0},
  "Outlane": {"SendRaw": true},
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false}},
                    {"GroupID": 2, "RootCause": {"Enabled": false}}],
  "Channels": [)" + channels + "]}";
}

// Rows x values of each file a training run stores.
const std::map<std::string, std::pair<int, int>> kShapes = {
    {"bound_limit", {4, 2}}, {"P_1", {6, 6}},    {"P_2", {6, 6}},   {"model_1", {6, 2}},
    {"model_2", {6, 2}},     {"BMat_1", {6, 2}}, {"BMat_2", {6, 2}}};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Empty when `path` deciphers to a whole matrix of its file's shape;
// otherwise what is wrong.
std::string whole_model_file(const fs::path& path) {
  const std::string name = path.filename().string();
  auto plain = SafeRedis::decrypt_model_bytes(SafeRedis::bus_key(), read_file(path));
  if (!plain) return name + ": " + plain.error().text;
  static const std::regex row(R"(\[-?[0-9]+\.[0-9]{6}(,-?[0-9]+\.[0-9]{6})*\])");
  int rows = 0;
  std::size_t values = 0;
  std::string text = plain.value();
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it) {
    if (it->position() != static_cast<long>(values)) return name + ": not a matrix text";
    values += static_cast<std::size_t>(it->length());
    ++rows;
    const std::string r = it->str();
    if (std::count(r.begin(), r.end(), ',') + 1 != kShapes.at(name).second) return name + ": short row";
  }
  if (values != text.size() || rows != kShapes.at(name).first) return name + ": torn or wrong shape";
  return "";
}

// Runs `argv` (a program and its arguments) in the agent root.
std::unique_ptr<TestSupport::ProgramRunner> run(const fs::path& root, const std::vector<std::string>& argv) {
  TestSupport::ProgramRunner::Options options;
  options.args.assign(argv.begin() + 1, argv.end());
  options.cwd = root;
  options.unset_env = {"api_key", "QVX_API_KEY"};
  return std::make_unique<TestSupport::ProgramRunner>(argv.front(), options);
}

std::vector<std::string> cognira(const std::string& redis, bool train) {
  std::vector<std::string> argv = {std::string(QVX_BINARY_DIR) + "/lib/Cognira", "-redis", redis};
  if (train) argv.push_back("-train");
  return argv;
}

class ModelStoreDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
    // The feature feed of four channels, every 50 ms, for every engine.
    feeder = std::jthread([this](std::stop_token stop) {
      SafeRedis::RedisClient client(server.address());
      for (int i = 0; !stop.stop_requested() && i < 2400; ++i) {
        const double x = std::sin(i * 0.3);
        const std::string feed = R"({"a":)" + std::to_string(1 + x) + R"(,"b":)" + std::to_string(2 - x) +
                                 R"(,"c":)" + std::to_string(3 + 0.5 * x) + R"(,"d":)" +
                                 std::to_string(4 + (i % 5) * 0.1) + "}";
        SafeRedis::Publish(client, "featrix_data_feed", feed, SafeRedis::Custom_encrypt);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  // An agent root holding the files of one complete training run.
  fs::path trained_root(TestSupport::TempDir& dir) {
    dir.write("config/config.json", config());
    fs::create_directories(dir.path() / "data/logs");
    fs::create_directories(dir.path() / "data/models");
    auto trainer = run(dir.path(), cognira(server.address(), true));
    auto status = trainer->wait_exit(60s);
    EXPECT_TRUE(status && TestSupport::exit_code(*status) == 0) << trainer->output() << trainer->errors();
    for (const auto& [name, shape] : kShapes) {
      EXPECT_EQ(whole_model_file(dir.path() / "data/models" / name), "") << trainer->errors();
    }
    return dir.path();
  }

  TestSupport::RedisServer server;
  std::jthread feeder;
};

// Sends SIGKILL to `pid` at the `at`-th file event in `dir` (a temporary
// file created, written and closed, or renamed into place; the channel-name
// line of the start-up does not count). Records the event it killed at.
class KillAtEvent {
 public:
  KillAtEvent(const fs::path& dir, pid_t pid, int at)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        thread_([this, pid, at](std::stop_token stop) {
          int seen = 0;
          alignas(inotify_event) char buf[4096];
          while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            for (ssize_t off = 0; off < n;) {
              auto* e = reinterpret_cast<inotify_event*>(buf + off);
              off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
              const std::string name = e->len ? e->name : "";
              if (name == "channelNames") continue;
              if (seen++ == at) {
                ::kill(pid, SIGKILL);
                killed_at_ = (e->mask & IN_CREATE        ? "created "
                              : e->mask & IN_CLOSE_WRITE ? "written "
                                                         : "renamed ") +
                             name;
                return;
              }
            }
          }
        }) {
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~KillAtEvent() {
    if (thread_.joinable()) finish();
    ::close(fd_);
  }
  // Stops watching; the event the kill came at ("" when it did not come).
  std::string finish() {
    thread_.request_stop();
    thread_.join();
    return killed_at_;
  }

 private:
  int fd_;
  std::string killed_at_;
  std::jthread thread_;
};

TEST_F(ModelStoreDrill, AKillAnywhereInTheStoreLeavesOnlyWholeFiles) {
  TestSupport::TempDir seed("qvx-drill-seed");
  const fs::path previous = trained_root(seed);
  if (HasFailure()) return;

  // Seven runs on copies of the trained root, each killed at another event
  // of its store (21 events: three for each of seven files).
  const std::vector<int> points = {0, 4, 8, 9, 13, 17, 20};
  std::vector<std::unique_ptr<TestSupport::TempDir>> roots;
  std::vector<std::unique_ptr<TestSupport::ProgramRunner>> runs;
  std::vector<std::unique_ptr<KillAtEvent>> killers;
  for (int at : points) {
    roots.push_back(std::make_unique<TestSupport::TempDir>("qvx-drill-kill"));
    fs::copy(previous, roots.back()->path(), fs::copy_options::recursive);
    fs::remove_all(roots.back()->path() / "data/logs");
    fs::create_directories(roots.back()->path() / "data/logs");
    runs.push_back(run(roots.back()->path(), cognira(server.address(), true)));
    killers.push_back(
        std::make_unique<KillAtEvent>(roots.back()->path() / "data/models", runs.back()->pid(), at));
  }
  std::vector<std::string> killed_at;
  for (std::size_t i = 0; i < points.size(); ++i) {
    ASSERT_TRUE(runs[i]->wait_exit(60s));
    killed_at.push_back(killers[i]->finish());
    if (killed_at.back().empty()) killed_at.back() = "(none: the run ended first)";
  }

  std::vector<std::unique_ptr<TestSupport::ProgramRunner>> inference;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("killed at " + killed_at[i]);
    const fs::path models = roots[i]->path() / "data/models";
    int torn = 0;
    for (const auto& e : fs::directory_iterator(models)) {
      const std::string name = e.path().filename().string();
      if (!kShapes.count(name)) continue;
      const std::string what = whole_model_file(e.path());
      EXPECT_EQ(what, "");
      torn += !what.empty();
    }
    EXPECT_EQ(torn, 0);
    // bound_limit is only ever replaced: it is always there.
    EXPECT_TRUE(fs::exists(models / "bound_limit"));
    inference.push_back(run(roots[i]->path(), cognira(server.address(), false)));
  }
  // An inference run starts on every whole set; a set whose group model the
  // training removed at its start is named, never read in part.
  int started = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE("killed at " + killed_at[i]);
    auto& engine = *inference[i];
    const bool whole = fs::exists(roots[i]->path() / "data/models/model_1") &&
                       fs::exists(roots[i]->path() / "data/models/model_2");
    if (whole) {
      EXPECT_TRUE(engine.wait_for_output("quorVex network START: ", 30s))
          << engine.output() << engine.errors();
      ++started;
    } else {
      auto status = engine.wait_exit(30s);
      ASSERT_TRUE(status);
      EXPECT_EQ(TestSupport::exit_code(*status), 2);
      EXPECT_NE(engine.errors().find(" is missing"), std::string::npos) << engine.errors();
    }
    EXPECT_EQ(engine.errors().find("unreadable"), std::string::npos) << engine.errors();
    EXPECT_EQ(engine.errors().find("wrong shape"), std::string::npos) << engine.errors();
    std::cout << "killed at " << killed_at[i] << ": inference "
              << (whole ? "started" : "named the missing model")
              << "\n";
  }
  RecordProperty("inference_runs_started", started);
}

TEST_F(ModelStoreDrill, AFullDiskFailsTheStoreClearlyAndKeepsTheEarlierFiles) {
  const std::string reason = TestSupport::small_disk_unavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  TestSupport::TempDir dir("qvx-drill-full");
  const fs::path root = trained_root(dir);
  if (HasFailure()) return;
  const std::string earlier_limits = read_file(root / "data/models/bound_limit");
  TestSupport::TempDir snapshot("qvx-drill-full-after");

  const TestSupport::SmallDisk disk{root / "data/models", snapshot.path(), 256, true};
  auto trainer = run(root, TestSupport::on_small_disk(disk, cognira(server.address(), true)));
  auto status = trainer->wait_exit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(TestSupport::exit_code(*status), 1) << trainer->output() << trainer->errors();
  EXPECT_NE(trainer->errors().find("model file not written: cannot write "), std::string::npos)
      << trainer->errors();
  EXPECT_NE(trainer->errors().find("No space left on device"), std::string::npos) << trainer->errors();
  EXPECT_EQ(read_file(snapshot.path() / "bound_limit"), earlier_limits);
  for (const auto& e : fs::directory_iterator(snapshot.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.front(), '.') << "a temporary file was left: " << name;
    if (kShapes.count(name)) {
      EXPECT_EQ(whole_model_file(e.path()), "");
    }
  }
}

// Twelve sensors make rows long enough to fill a small disk soon.
std::string recording_config() {
  std::string channels;
  for (int i = 1; i <= 12; ++i) {
    if (i > 1) channels += ",";
    channels += R"({"ChanId": )" + std::to_string(i) + R"(, "ChanName": "ch)" + std::to_string(i) +
                R"(", "Group": 1, "SampleRate": 100, "SensID": )" + std::to_string(i) +
                R"(, "SensName": "sensor )" + std::to_string(i) + R"(", "FE_order": []})";
  }
  return R"({"General": {"APIkey": ")" + std::string(kApiKey) + R"(", "Hidden_Featrix_Record": true},
  "AI_general": {"AiFeedRate": 100, "SplitCounter": 1},
  "Health_groups": [{"GroupID": 1, "RootCause": {"Enabled": false}}],
  "Channels": [)" + channels + "]}";
}

TEST(StorageDrill, TheInputRecordOnAFullDiskKeepsWholeRowsAndEndsTheProgram) {
  const std::string reason = TestSupport::small_disk_unavailable();
  if (!reason.empty()) GTEST_SKIP() << reason;
  SafeRedis::set_process_values("None", SafeRedis::deviceMAC(), kApiKey);
  TestSupport::RedisServer server;
  TestSupport::TempDir root("qvx-drill-record");
  TestSupport::TempDir snapshot("qvx-drill-record-after");
  root.write("config/config.json", recording_config());
  fs::create_directories(root.path() / "data/logs");

  auto featrix = run(root.path(), TestSupport::on_small_disk(
                                      {root.path() / "data/logs", snapshot.path(), 8, false},
                                      {std::string(QVX_BINARY_DIR) + "/lib/Featrix", "-redis",
                                       server.address()}));
  ASSERT_TRUE(server.wait_for_subscribers("SensorValues", 1, 30000)) << featrix->errors();
  // Stands in for the learning engine's heartbeat, so each message is taken
  // at once.
  std::jthread heartbeat([&](std::stop_token stop) {
    SafeRedis::RedisClient client(server.address());
    for (long long beat = 1; !stop.stop_requested(); ++beat) {
      SafeRedis::Set(client, "Quorvex_Nano_TS", std::to_string(beat), 0, SafeRedis::Custom_encrypt);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::string message = "{";
  for (int i = 1; i <= 12; ++i) {
    message += std::string(i > 1 ? "," : "") + "\"" + std::to_string(i) + "\":[" +
               std::to_string(i * 1.125) + "]";
  }
  message += "}";
  for (int sent = 0; sent < 2000 && !featrix->exited(); ++sent) {
    server.command({"PUBLISH", "SensorValues", message});
    (void)featrix->wait_exit(20ms);
  }
  auto status = featrix->wait_exit(30s);
  ASSERT_TRUE(status) << "the program went on after the disk was full";
  EXPECT_EQ(TestSupport::exit_code(*status), 1) << featrix->errors();
  EXPECT_NE(featrix->errors().find("Input recording failed: cannot write "), std::string::npos)
      << featrix->errors();
  EXPECT_NE(featrix->errors().find("No space left on device"), std::string::npos) << featrix->errors();

  const std::string record = read_file(snapshot.path() / "input.csv");
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(record.back(), '\n') << "the last row is torn";
  std::size_t rows = 0;
  std::size_t at = 0;
  for (std::size_t next; (next = record.find('\n', at)) != std::string::npos; at = next + 1, ++rows) {
    const std::string row = record.substr(at, next - at);
    EXPECT_EQ(std::count(row.begin(), row.end(), ','), 12) << "row " << rows << ": " << row;
    if (rows > 0) {
      EXPECT_EQ(row.substr(row.rfind(',')), ",13.5000") << "row " << rows << ": " << row;
    }
  }
  EXPECT_GT(rows, 2u);
}

}  // namespace
}  // namespace drills_storage_scenario
