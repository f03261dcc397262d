// The whole APM road as a user runs it, unattended: the launcher on a fresh
// agent root with the sample machine's configuration (shorter feed period
// and training) finds no models and runs the training run while the replay
// tool feeds the sample readings through a real mosquitto; then the main
// programs start and the readings become band records and fault alerts
// (APM_SYNC_JSON, APM_ASYNC_JSON) and health records (Analytics, read
// through the bus wrapper). SIGTERM stops everything in order and files the
// learned models under their shift. A start on a kept model set (enciphered
// only; its own case, so that it runs beside the training start) finds the
// models, trains nothing, and the sample is fed the same way: the set is the
// engine's training on the sample, made at build time (ApmRoadModels.h).
// Intake and the output program always use the bus at 127.0.0.1:5005,
// hence the fixed port.
//
// The sample's first 240 readings are normal, the last 60 show a wearing
// bearing (vibration bursts that grow, the bearing temperature climbing).
// Messages are told apart by when they arrive: nothing that comes before
// the replay has published the first abnormal reading can stem from one.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApmRoadModels.h"
#include "Configuration_Core/WarmUpLength.h"
#include "Edition.h"
#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/ModelCipher.h"
#include "SafeRedis_Core/ModelFile.h"
#include "SafeRedis_Core/SafeRedis.h"
#include "support/AgentRoot.h"
#include "support/EngineLines.h"
#include "support/MqttBroker.h"
#include "support/Process.h"
#include "support/ProgramRunner.h"

// Named as the file: the helpers of every file are file-local, under one
// name in each (kApiKey, config()), and a unity batch holds several files.
namespace apm_road_5005_scenario {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kKey = apm_road_models::kApiKey;
constexpr const char* kPassThrough = "QUORVEX_580";
constexpr int kNormalReadings = 240;  // the sample's normal stretch
constexpr int kTrainingCycles = apm_road_models::kTrainingCycles;
// Readings after the first band record during which the health score may
// still settle (the fault detection judges no band of the engine's warm-up,
// so no fault alert may come at any time of the normal stretch).
constexpr int kWarmUpReadings = 20;
// The feed period: the output program pauses 300 ms after every band
// message, so a shorter one would leave it ever further behind. Under
// user-mode emulation every program runs several times slower.
const bool kSlow = TestSupport::emulated();
const std::chrono::milliseconds kPeriod = kSlow ? 800ms : 400ms;
const std::chrono::milliseconds kLong = kSlow ? 600s : 180s;

struct Message {
  Clock::time_point at;
  nlohmann::json body;
};

// Collects the messages of one channel with their arrival times.
class Collector {
 public:
  using Receive = std::function<std::optional<std::string>(std::stop_token)>;
  explicit Collector(Receive receive)
      : receive_(std::move(receive)), thread_([this](std::stop_token stop) { run(stop); }) {}
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto text = receive_(stop);
      if (!text) continue;
      auto body = nlohmann::json::parse(*text, nullptr, false);
      std::lock_guard lock(mutex_);
      messages_.push_back({Clock::now(), body.is_discarded() ? nlohmann::json(*text) : body});
    }
  }
  Receive receive_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::jthread thread_;  // last: stops first
};

// Shell wrappers in lib/ that run this build's programs: under emulation a
// program built for the board cannot be started by the launcher directly.
void install_program(const fs::path& root, const fs::path& built, const std::string& name) {
  const fs::path target = root / "lib" / name;
  if (!TestSupport::emulated()) {
    fs::copy_file(built, target, fs::copy_options::overwrite_existing);
    return;
  }
  std::string script = "#!/bin/sh\nexec";
  for (const auto& word : TestSupport::host_command({built.string()})) script += " '" + word + "'";
  script += " \"$@\"\n";
  std::ofstream(target) << script;
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The readings of the first column of a sample file (after its header).
std::vector<double> first_column(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<double> out;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(std::stod(line.substr(0, line.find(','))));
  }
  return out;
}

// The intake averages the readings of each feed period, and the replay and
// the intake keep paces of their own: the period that holds the last
// reading may hold one or two before it too (a few, under load).
constexpr std::size_t kReadingsAPeriodMayHold = 5;
// A reading as a band record carries it: six decimals, then a 32-bit float.
constexpr double kBandValueTolerance = 1e-4;

// The values a band record can hold for the period of the last of
// `readings`: the means of the last 1, 2, ... kReadingsAPeriodMayHold.
std::vector<double> last_period_means(const std::vector<double>& readings) {
  std::vector<double> out;
  double sum = 0;
  for (std::size_t k = 1; k <= std::min(kReadingsAPeriodMayHold, readings.size()); ++k) {
    sum += readings[readings.size() - k];
    out.push_back(sum / static_cast<double>(k));
  }
  return out;
}

bool holds_one_of(double value, const std::vector<double>& values) {
  return std::any_of(values.begin(), values.end(),
                     [&](double v) { return std::abs(value - v) < kBandValueTolerance; });
}

// Whether a period of readings before the last one could have the mean of
// one of `values` (then a band record holding it need not follow the last
// reading).
bool an_earlier_period_holds_one_of(const std::vector<double>& readings, const std::vector<double>& values) {
  for (std::size_t end = 0; end + 1 < readings.size(); ++end) {
    double sum = 0;
    for (std::size_t k = 1; k <= std::min(kReadingsAPeriodMayHold, end + 1); ++k) {
      sum += readings[end + 1 - k];
      if (holds_one_of(sum / static_cast<double>(k), values)) return true;
    }
  }
  return false;
}

std::vector<nlohmann::json> records_of(const nlohmann::json& envelope) {
  std::vector<nlohmann::json> out;
  if (envelope.is_object() && envelope.contains("feed") && envelope["feed"].is_array()) {
    for (const auto& r : envelope["feed"]) out.push_back(r);
  }
  return out;
}

bool is_fault_alert(const nlohmann::json& r) {
  return r.value("message_type", "") == "QVXAlert" && r.value("text_value", "").rfind("Fault Detected! ", 0) == 0;
}
bool is_health_alert(const nlohmann::json& r) {
  const std::string text = r.value("text_value", "");
  return r.value("message_type", "") == "QVXAlert" &&
         (text.rfind("HealthScore has significantly declined", 0) == 0 ||
          text.rfind("Significant change in HealthScore detected", 0) == 0);
}

// An agent root with this build's programs and the stand-ins, configured
// from a sample configuration with a test's broker, key and pace.
class SampleAgent {
 protected:
  // False (and the test skipped) when the launcher runs no APM road.
  // `training_cycles`: none keeps the sample configuration's.
  bool install(const char* sample, std::chrono::milliseconds period, std::optional<int> training_cycles,
               const char* crypto) {
    launcher::Edition e = launcher::built_edition();
    if (!launcher::runs_apm_pipeline(e)) return false;
    root_.install_launcher(QVX_BINARY_DIR "/bin/launcher");
    root_.add_redis_wrapper();
    for (const char* p : {"Intakor", "Featrix", "Cognira", "Analyra", "Dispatra"}) {
      install_program(root_.root(), fs::path(QVX_BINARY_DIR) / "lib" / p, p);
    }
    for (const char* p : {"Watcher", "Exporter"}) {
      install_program(root_.root(), fs::path(QVX_BINARY_DIR) / "stand-ins" / p, p);
    }
    fs::create_directories(root_.path("data/models"));
    std::ifstream in(std::string(QVX_SOURCE_DIR "/samples/config/") + sample);
    nlohmann::json config = nlohmann::json::parse(in);
    config["General"]["APIkey"] = kKey;
    config["AI_general"]["AiFeedRate"] = period.count();
    if (training_cycles) config["AI_general"]["TrainingSecs"] = *training_cycles;
    for (auto& c : config["Channels"]) c["SampleRate"] = period.count();
    config["Importer"]["InputMQTT"]["Port"] = std::to_string(broker_.port());
    root_.write("config/config.json", config.dump(1));
    SafeRedis::set_process_values(crypto, SafeRedis::deviceMAC(), kKey);
    return true;
  }

  SafeRedis::RedisClient bus() const {
    SafeRedis::RedisOptions o;
    o.dial_timeout = 2s;
    o.read_timeout = 10s;
    return SafeRedis::RedisClient("127.0.0.1:5005", o);
  }

  // Receives the plain messages of `channel`, subscribing once the bus is up.
  Collector::Receive plain(const char* channel) const {
    auto sub = std::make_shared<std::optional<SafeRedis::Subscription>>();
    return [this, sub, channel](std::stop_token) -> std::optional<std::string> {
      if (!*sub) {
        auto s = bus().subscribe(channel);
        if (!s) {
          std::this_thread::sleep_for(100ms);
          return std::nullopt;
        }
        sub->emplace(std::move(s.value()));
      }
      auto got = (*sub)->receive_for(200ms);
      if (got) return got.value();
      return std::nullopt;
    };
  }

  // Receives the health records, through the wrapper.
  Collector::Receive analytics_records() const { return wrapped("Analytics"); }

  // Receives the messages of `channel`, through the wrapper.
  Collector::Receive wrapped(const char* channel) const {
    auto wrapped = std::make_shared<SafeRedis::Subscription>(
        SafeRedis::Subscribe(bus(), channel, SafeRedis::Custom_decrypt));
    return [wrapped](std::stop_token) -> std::optional<std::string> {
      auto got = SafeRedis::Subscriber(*wrapped, SafeRedis::Custom_decrypt, 200ms);
      if (got) return got.value();
      return std::nullopt;
    };
  }

  // Writes rows [from, to) of the sample (its header kept) as `name` in
  // the root; returns its path.
  std::string write_rows(const std::string& name, int from, int to) const {
    std::ifstream sample(QVX_SOURCE_DIR "/samples/pump-readings.csv");
    std::string header, line, rows;
    std::getline(sample, header);
    for (int i = 0; i < to && std::getline(sample, line); ++i) {
      if (i >= from) rows += line + "\n";
    }
    root_.write(name, header + "\n" + rows);
    return root_.path(name).string();
  }

  std::string diagnostics() const {
    std::string out = "\n--- launcher:\n" + (launcher_ ? launcher_->output() + launcher_->errors() : "");
    out += "\n--- replay:\n" + (replay_ ? replay_->output() + replay_->errors() : "");
    // The end of each program's log.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path("data/logs"), ec)) {
      std::string text = root_.read("data/logs/" + e.path().filename().string());
      out += "\n--- " + e.path().filename().string() + ":\n" + text.substr(text.size() > 1500 ? text.size() - 1500 : 0);
    }
    return out;
  }

  TestSupport::MqttBroker broker_;
  TestSupport::AgentRoot root_;
  std::optional<TestSupport::ProgramRunner> launcher_;
  std::optional<TestSupport::ProgramRunner> replay_;
};

class ApmRoad : public ::testing::TestWithParam<bool>, protected SampleAgent {
 protected:
  bool pass_through() const { return GetParam(); }

  void SetUp() override {
    if (!install("config.json", kPeriod, kTrainingCycles, pass_through() ? kPassThrough : "None")) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(launcher::built_edition());
    }
  }

  void start_feed_and_stop(bool fresh);
};

// One start of the agent on the root, the whole sample fed, then the
// ordered stop. `fresh`: no models yet, so the training run comes first;
// otherwise the models of the start before are kept.
void ApmRoad::start_feed_and_stop(bool fresh) {
  SCOPED_TRACE(fresh ? "fresh models" : "kept models");
  TestSupport::ProgramRunner::Options lo;
  if (pass_through()) lo.args = {"-crypto", kPassThrough};
  lo.cwd = root_.root();
  lo.unset_env = {"QVX_API_KEY", "api_key"};
  launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
  ASSERT_TRUE(TestSupport::wait_for([&] { return bus().ping().ok(); }, 60s)) << diagnostics();
  const std::size_t log_from = root_.launcher_log().size();

  // The two output channels are plain; the analytics go through the wrapper.
  Collector sync(plain("APM_SYNC_JSON"));
  Collector async(plain("APM_ASYNC_JSON"));
  Collector analytics(analytics_records());

  // The user's second terminal: the sample readings at the feed rate.
  TestSupport::ProgramRunner::Options ro;
  ro.args = {"-rate", std::to_string(kPeriod.count()), QVX_SOURCE_DIR "/samples/pump-readings.csv"};
  ro.cwd = root_.root();
  replay_.emplace(QVX_BINARY_DIR "/bin/qvx-replay", ro);
  ASSERT_TRUE(replay_->wait_for_output("Replaying ", 30s)) << diagnostics();
  const auto fed = Clock::now();
  const auto abnormal_from = fed + kPeriod * kNormalReadings;

  if (fresh) {
    // No models: the training run comes first, then the main programs.
    ASSERT_TRUE(launcher_->wait_for_output("Training Mode set", kLong)) << diagnostics();
    ASSERT_TRUE(launcher_->wait_for_output("Training complete!", kLong)) << diagnostics();
  } else {
    ASSERT_TRUE(launcher_->wait_for_output("Execute Mode set", kLong)) << diagnostics();
  }
  EXPECT_TRUE(fs::exists(root_.path("data/models/model_1")));
  EXPECT_TRUE(fs::exists(root_.path("data/models/model_2")));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root_.launcher_log().find("[-] Everything started", log_from) != std::string::npos; }, kLong))
      << diagnostics();
  if (!fresh) {
    EXPECT_EQ(launcher_->output().find("Training Mode set"), std::string::npos) << diagnostics();
  }

  // The whole sample, then until the last reading has come through: the
  // programs downstream may run some periods behind the feed. (The engine
  // goes on with the last values once the feed ends.)
  ASSERT_TRUE(replay_->wait_exit(kLong + kPeriod * 300).has_value()) << diagnostics();
  EXPECT_NE(replay_->output().find("Replayed 300 lines: 300 published"), std::string::npos) << diagnostics();
  // The first band record of the bearing temperature that holds the mean
  // of the last feed period's readings.
  const auto temperatures = first_column(QVX_SOURCE_DIR "/samples/pump-readings.csv");
  const auto last_period = last_period_means(temperatures);
  ASSERT_FALSE(an_earlier_period_holds_one_of(temperatures, last_period))
      << "the sample's last readings are not told apart from the ones before by their means";
  std::optional<Clock::time_point> last_band;
  std::vector<double> temperature_bands;  // for the failure
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        temperature_bands.clear();
        for (const auto& m : sync.messages()) {
          for (const auto& r : records_of(m.body)) {
            if (r.value("sensor_id", "") != "c101") continue;
            temperature_bands.push_back(r.value("normalized_value", 0.0));
            if (holds_one_of(temperature_bands.back(), last_period)) {
              last_band = m.at;
              return true;
            }
          }
        }
        return false;
      },
      kLong))
      << "the last reading never reached the band records; the last ones: "
      << ::testing::PrintToString(std::vector<double>(
             temperature_bands.end() - std::min<std::ptrdiff_t>(8, std::ssize(temperature_bands)),
             temperature_bands.end()))
      << diagnostics();
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        auto all = analytics.messages();
        return !all.empty() && all.back().at > *last_band + 3 * kPeriod;
      },
      60s));

  // Band records: one per channel, named and bounded as configured.
  const auto bands = sync.messages();
  Clock::time_point first_band = Clock::time_point::max();
  std::vector<Clock::time_point> band_times;  // of the messages with records
  const std::set<std::string> sensors = {"c101", "c102", "c103", "c104", "c105", "c106"};
  for (const auto& m : bands) {
    auto records = records_of(m.body);
    if (records.empty()) continue;
    first_band = std::min(first_band, m.at);
    band_times.push_back(m.at);
    std::set<std::string> seen;
    for (const auto& r : records) {
      seen.insert(r.value("sensor_id", ""));
      EXPECT_EQ(r.value("group_name", ""), r.value("group_id", 0) == 1 ? "Bearing" : "Hydraulics");
      EXPECT_GE(r.value("upper_bound", 0.0), r.value("lower_bound", 1.0)) << r.dump();
    }
    EXPECT_EQ(seen, sensors) << m.body.dump();
  }
  ASSERT_NE(first_band, Clock::time_point::max()) << "no band record" << diagnostics();
  // The warm-up is a number of engine cycles: on a loaded machine the
  // programs may fall behind the feed and catch up in a burst, so the time
  // of the cycle that ends it counts when it comes later than its period.
  std::sort(band_times.begin(), band_times.end());
  auto normal_from = first_band + kWarmUpReadings * kPeriod;
  if (band_times.size() > static_cast<std::size_t>(kWarmUpReadings))
    normal_from = std::max(normal_from, band_times[kWarmUpReadings]);
  ASSERT_LT(normal_from + 20 * kPeriod, abnormal_from)
      << "the road came up too late to see the sample's normal stretch" << diagnostics();

  // Alerts: none on the normal stretch, the engine's warm-up after the
  // start included; fault alerts of the bearing group, with its vibration
  // in the fault table, and health-score alerts once the bearing wears.
  int fault_alerts = 0, health_alerts = 0, vibration_rows = 0;
  for (const auto& m : async.messages()) {
    for (const auto& r : records_of(m.body)) {
      if (m.at < abnormal_from) {
        EXPECT_FALSE(is_fault_alert(r) || is_health_alert(r)) << "alert on the normal stretch: " << r.dump();
      }
      if (m.at < abnormal_from) continue;
      if (is_fault_alert(r)) {
        ++fault_alerts;
        EXPECT_EQ(r.value("group_name", ""), "Bearing") << r.dump();
        EXPECT_EQ(r.value("use_case_id", ""), "apm");
        auto table = nlohmann::json::parse(r.value("text_json", ""), nullptr, false);
        if (!table.is_object() || !table.contains("data")) continue;
        for (const auto& row : table["data"]) {
          if (row.is_array() && row.size() == 6 && row[1] == "BearingVibration") ++vibration_rows;
        }
      }
      if (is_health_alert(r)) {
        ++health_alerts;
        EXPECT_EQ(r.value("group_id", 0), 1) << r.dump();
      }
    }
  }
  EXPECT_GT(fault_alerts, 0) << "no fault alert on the abnormal stretch";
  EXPECT_GT(vibration_rows, 0);
  EXPECT_GT(health_alerts, 0) << "no health-score alert on the abnormal stretch";

  // Health records: both groups in every message; healthy while the pump
  // runs normally, the bearing group's score falls once it wears, the
  // hydraulics stay healthy.
  double lowest_bearing = 1, lowest_hydraulics = 1;
  int records = 0;
  for (const auto& m : analytics.messages()) {
    ASSERT_TRUE(m.body.is_array() && m.body.size() == 2) << m.body.dump();
    ++records;
    for (const auto& g : m.body) {
      for (const char* key : {"GroupId", "HealthScore", "DTM", "RL", "DutyRate", "AbnormalChannels", "RootCause"}) {
        EXPECT_TRUE(g.contains(key)) << key << " missing: " << g.dump();
      }
      const double score = g.value("HealthScore", -1.0);
      EXPECT_GE(score, 0.0);
      EXPECT_LE(score, 1.0);
      if (m.at >= normal_from && m.at < abnormal_from) {
        EXPECT_GE(score, 0.85) << g.dump();
      }
      if (m.at < abnormal_from) continue;
      double& lowest = g.value("GroupId", 0) == 1 ? lowest_bearing : lowest_hydraulics;
      lowest = std::min(lowest, score);
    }
  }
  EXPECT_GT(records, 0);
  EXPECT_LT(lowest_bearing, 0.85);
  EXPECT_GE(lowest_hydraulics, 0.85);

  // What a user reads: the exporter stand-in's file holds both channels.
  const std::string exported = root_.read("data/Exporter/messages.log");
  EXPECT_NE(exported.find("APM_SYNC_JSON {"), std::string::npos);
  EXPECT_NE(exported.find("APM_ASYNC_JSON {"), std::string::npos);

  // The feed has stopped: the console says that the channels went stale,
  // and once a few readings more have come, that they are back; once each.
  const std::string stale = ": no new reading for more than";
  const std::string back = ": readings are back";
  const auto said_of_temperature = [&](const std::string& what) {
    return !TestSupport::engine_lines_of(launcher_->output(), "BearingTemp", what).empty();
  };
  ASSERT_TRUE(TestSupport::wait_for([&] { return said_of_temperature(stale); }, 60s)) << diagnostics();
  {
    std::ifstream sample(QVX_SOURCE_DIR "/samples/pump-readings.csv");
    std::string more, line;
    for (int i = 0; i < 4 && std::getline(sample, line); ++i) more += line + "\n";
    root_.write("more-readings.csv", more);
    TestSupport::ProgramRunner::Options mo;
    mo.args = {"-rate", std::to_string(kPeriod.count()), root_.path("more-readings.csv").string()};
    mo.cwd = root_.root();
    TestSupport::ProgramRunner more_replay(QVX_BINARY_DIR "/bin/qvx-replay", mo);
    EXPECT_TRUE(more_replay.wait_exit(60s).has_value());
  }
  ASSERT_TRUE(TestSupport::wait_for([&] { return said_of_temperature(back); }, 60s)) << diagnostics();
  {
    const std::string out = launcher_->output();
    const std::size_t first_back = TestSupport::engine_lines_of(out, "BearingTemp", back).front();
    const auto stale_lines = TestSupport::engine_lines_of(out, "BearingTemp", stale);
    EXPECT_EQ(std::count_if(stale_lines.begin(), stale_lines.end(), [&](std::size_t at) { return at < first_back; }),
              1)
        << out;
  }

  // The ordered stop: status 0, "Terminate", the models filed under shift 1.
  auto terminate = bus().subscribe("Activation_Result");
  ASSERT_TRUE(terminate.ok());
  launcher_->signal(SIGTERM);
  auto status = launcher_->wait_exit(kSlow ? 180s : 60s);
  ASSERT_TRUE(status.has_value()) << diagnostics();
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << diagnostics();
  auto broadcast = terminate.value().receive_for(10s);
  ASSERT_TRUE(broadcast.ok());
  EXPECT_EQ(broadcast.value(), "Terminate");
  EXPECT_TRUE(TestSupport::wait_for([&] { return !bus().ping().ok(); }, 30s));
  EXPECT_NE(launcher_->output().find("[*] Quorvex ended"), std::string::npos);
  for (const char* model : {"model_1", "model_2", "P_1", "BMat_2"}) {
    EXPECT_TRUE(fs::is_regular_file(root_.path(std::string("data/models/1/") + model))) << model;
    EXPECT_FALSE(fs::exists(root_.path(std::string("data/models/") + model))) << model;
  }
}

TEST_P(ApmRoad, SampleReadingsTrainThenBecomeBandsAlertsAndHealthRecords) { start_feed_and_stop(true); }

INSTANTIATE_TEST_SUITE_P(CryptoModes, ApmRoad, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "PassThrough" : "Enciphered"; });

// The start on models that a training filed under shift 1: no training,
// and again no alert while the pump runs normally. The kept set is
// enciphered for the fixed device id; it goes in under this machine's, as
// a set trained here would be.
class ApmRoadKeptModels : public ApmRoad {
 protected:
  void SetUp() override {
    ApmRoad::SetUp();
    if (IsSkipped()) return;
    const fs::path kept = fs::path(QVX_BINARY_DIR) / apm_road_models::kFolder;
    const std::string kept_key = SafeRedis::generate_key(kKey, apm_road_models::kDeviceId);
    const std::string run_key = SafeRedis::generate_key(kKey, SafeRedis::deviceMAC());
    fs::create_directories(root_.path("data/models/1"));
    std::set<std::string> installed;
    for (const auto& e : fs::directory_iterator(kept)) {
      const std::string name = e.path().filename().string();
      const std::string target = "data/models/1/" + name;
      std::ifstream in(e.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      installed.insert(name);
      if (name == "channelNames") {
        root_.write(target, bytes);
        continue;
      }
      auto plain = SafeRedis::decrypt_model_bytes(kept_key, bytes);
      ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().text;
      ASSERT_TRUE(SafeRedis::parse_model_text(plain.value()).ok()) << "the kept " << name << " does not read";
      auto enciphered = SafeRedis::encrypt_model_bytes(run_key, plain.value());
      ASSERT_TRUE(enciphered.ok()) << enciphered.error().text;
      root_.write(target, enciphered.value());
    }
    for (const char* file : apm_road_models::kFiles) EXPECT_TRUE(installed.count(file)) << file << " is not kept";
  }
};

TEST_P(ApmRoadKeptModels, AStartOnAKeptModelSetTrainsNothingAndTheReadingsBecomeBandsAlertsAndHealthRecords) {
  start_feed_and_stop(false);
}

INSTANTIATE_TEST_SUITE_P(CryptoModes, ApmRoadKeptModels, ::testing::Values(false),
                         [](const auto&) { return "Enciphered"; });

// The sample's feed paused mid-run for longer than the engine's stale limit
// and resumed with normal readings at the same level: every channel goes
// stale and comes back, and its bands after the stretch are misplaced as
// at a start. The channels warm up again, so the healthy pump raises no
// fault and no health-score alert from the pause to the end of its normal
// stretch. The console says at start how long the fault detection waits.
class ApmFeedPause : public ::testing::Test, protected SampleAgent {
 protected:
  void SetUp() override {
    if (!install("config.json", kPeriod, kTrainingCycles, "None")) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(launcher::built_edition());
    }
  }
  // The readings in front of the interruption: the training and the
  // start's warm-up.
  static constexpr int kPausedAt = 180;

  // Feeds the first kPausedAt normal readings, runs `interrupt` (a pause of
  // the feed, a stretch with a column dropped, ...), feeds the normal
  // readings from `resume_from` on, and checks that the healthy pump raises
  // no fault and no health-score alert from then to the end of its normal
  // stretch. With `goes_stale`, every channel went stale meanwhile and is
  // said to be back.
  void interrupt_and_judge(const std::function<void()>& interrupt, int resume_from, bool goes_stale) {
  TestSupport::ProgramRunner::Options lo;
  lo.cwd = root_.root();
  lo.unset_env = {"QVX_API_KEY", "api_key"};
  launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
  ASSERT_TRUE(TestSupport::wait_for([&] { return bus().ping().ok(); }, 60s)) << diagnostics();
  Collector sync(plain("APM_SYNC_JSON"));
  Collector async(plain("APM_ASYNC_JSON"));

  // Training and the start's warm-up on the first 180 normal readings.
  ASSERT_TRUE(replay_rows(0, kPausedAt)) << diagnostics();
  ASSERT_TRUE(TestSupport::wait_for([&] { return !sync.messages().empty(); }, 30s))
      << "the road came up too late to see the pause" << diagnostics();
  // 5 (SplitCounter 4) + 22 (gains 0.9 and 0.1) band messages at 400 ms.
  EXPECT_NE(launcher_->output().find("[*] lib/Dispatra's fault detection waits 27 band messages (" +
                                     Configuration::feed_time_text(27, kPeriod.count()) + " at the feed period of " +
                                     std::to_string(kPeriod.count()) + " ms)"),
            std::string::npos)
      << launcher_->output();

  // The interruption itself is what is tested.
  interrupt();
  if (::testing::Test::HasFatalFailure()) return;
  const auto resumed = Clock::now();
  double last_temperature = 0;
  ASSERT_TRUE(replay_rows(resume_from, kNormalReadings, &last_temperature)) << diagnostics();
  if (goes_stale) {
    ASSERT_TRUE(launcher_->wait_for_output(": readings are back", 60s)) << diagnostics();
  }
  // Until the last reading has become a band record, and the health result
  // of its message has had time to come.
  std::optional<Clock::time_point> last_band;
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& m : sync.messages()) {
          for (const auto& r : records_of(m.body)) {
            if (m.at >= resumed && r.value("sensor_id", "") == "c101" &&
                std::abs(r.value("normalized_value", 0.0) - last_temperature) < 1e-3) {
              last_band = m.at;
              return true;
            }
          }
        }
        return false;
      },
      kLong))
      << "the last reading never reached the band records" << diagnostics();
  EXPECT_TRUE(TestSupport::wait_for(
      [&] {
        auto all = async.messages();
        return !all.empty() && all.back().at > *last_band + 3 * kPeriod;
      },
      60s));

  // Past the return's warm-up of 27 band messages, some are judged.
  int band_messages = 0;
  for (const auto& m : sync.messages()) {
    if (m.at >= resumed && !records_of(m.body).empty()) ++band_messages;
  }
  EXPECT_GT(band_messages, 27 + 10) << "too few band messages after the pause" << diagnostics();
  for (const auto& m : async.messages()) {
    if (m.at < resumed) continue;
    for (const auto& r : records_of(m.body)) {
      EXPECT_FALSE(is_fault_alert(r) || is_health_alert(r)) << "alert after the pause: " << r.dump();
    }
  }
  std::string logs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root_.path("data/logs"), ec)) {
    logs += root_.read("data/logs/" + e.path().filename().string());
  }
  if (goes_stale) {
    EXPECT_NE(logs.find("channel BearingTemp is back in the band messages"), std::string::npos) << diagnostics();
  }

  launcher_->signal(SIGTERM);
  auto status = launcher_->wait_exit(kSlow ? 180s : 60s);
  ASSERT_TRUE(status.has_value()) << diagnostics();
}

  // Replays rows [from, to) of the sample (its header kept) at the feed
  // period; true once all are published. `last` gets the first column
  // (BearingTemp) of the last row.
  bool replay_rows(int from, int to, double* last = nullptr) {
    const std::string path = write_rows("rows-" + std::to_string(from) + ".csv", from, to);
    if (last) *last = first_column(QVX_SOURCE_DIR "/samples/pump-readings.csv").at(static_cast<std::size_t>(to - 1));
    TestSupport::ProgramRunner::Options o;
    o.args = {"-rate", std::to_string(kPeriod.count()), path};
    o.cwd = root_.root();
    replay_.emplace(QVX_BINARY_DIR "/bin/qvx-replay", o);
    return replay_->wait_exit(kLong + kPeriod * (to - from)).has_value() &&
           replay_->output().find(" published") != std::string::npos;
  }
};

TEST_F(ApmFeedPause, AFeedBackFromAPauseRaisesNoAlertOnTheHealthyPump) {
  // Every channel goes stale (the engine sends no band message then), and
  // 20 feed periods more pass. Every channel goes stale at one cycle: one
  // line names them all.
  interrupt_and_judge(
      [&] {
        ASSERT_TRUE(launcher_->wait_for_output(": no new reading for more than", 60s)) << diagnostics();
        std::this_thread::sleep_for(20 * kPeriod);
      },
      kPausedAt, true);
}

// Pauses of other lengths: shorter than the engine's stale limit (the
// engine goes on with the frozen values), about as long as it, and long
// ones, up to ten minutes.
struct PauseCase {
  const char* name;
  int periods;          // of the feed period; 0 with `wall`
  std::chrono::seconds wall;
  bool goes_stale;
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class ApmFeedPauses : public ApmFeedPause, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(ApmFeedPauses, APauseOfAnyLengthRaisesNoAlertOnTheHealthyPump) {
  const PauseCase& c = GetParam();
  interrupt_and_judge(
      [&] {
        // From the last reading on: the replay has ended.
        std::this_thread::sleep_for(c.periods > 0 ? kPeriod * c.periods : std::chrono::milliseconds(c.wall));
        if (c.goes_stale) {
          ASSERT_TRUE(launcher_->wait_for_output(": no new reading for more than", 60s)) << diagnostics();
        }
      },
      kPausedAt, c.goes_stale);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ApmFeedPauses,
    ::testing::Values(PauseCase{"ShorterThanTheStaleLimit", 3, {}, false},
                      PauseCase{"AsLongAsTheStaleLimit", 6, {}, true},
                      PauseCase{"TwoMinutes", 0, std::chrono::seconds(120), true},
                      PauseCase{"TenMinutes", 0, std::chrono::seconds(600), true}),
    [](const ::testing::TestParamInfo<PauseCase>& param) { return std::string(param.param.name); });

// A column dropped from the feed for a while (a sensor unplugged): feature
// shaping passes no message on, every channel goes stale, and when the
// column comes back the healthy pump raises no alert. The stretch without
// it is short enough that the return's warm-up leaves band messages to
// judge before the normal readings end.
TEST_F(ApmFeedPause, ADroppedColumnThatComesBackRaisesNoAlertOnTheHealthyPump) {
  constexpr int kBackAt = kPausedAt + 15;
  interrupt_and_judge(
      [&] {
        // Rows kPausedAt..kBackAt without the suction pressure's column.
        const std::string whole = write_rows("rows-dropped.csv", kPausedAt, kBackAt);
        std::ifstream in(whole);
        std::string out, line;
        int dropped = -1;
        while (std::getline(in, line)) {
          std::vector<std::string> cells;
          std::size_t from = 0;
          for (std::size_t comma; (comma = line.find(',', from)) != std::string::npos; from = comma + 1) {
            cells.push_back(line.substr(from, comma - from));
          }
          cells.push_back(line.substr(from));
          if (dropped < 0) {
            for (std::size_t i = 0; i < cells.size(); ++i) {
              if (cells[i].find("suction") != std::string::npos) dropped = static_cast<int>(i);
            }
            ASSERT_GE(dropped, 0) << line;
          }
          std::string row;
          for (std::size_t i = 0; i < cells.size(); ++i) {
            if (static_cast<int>(i) != dropped) row += (row.empty() ? "" : ",") + cells[i];
          }
          out += row + "\n";
        }
        root_.write("rows-dropped.csv", out);
        TestSupport::ProgramRunner::Options o;
        o.args = {"-rate", std::to_string(kPeriod.count()), root_.path("rows-dropped.csv").string()};
        o.cwd = root_.root();
        replay_.emplace(QVX_BINARY_DIR "/bin/qvx-replay", o);
        ASSERT_TRUE(replay_->wait_exit(kLong + kPeriod * (kBackAt - kPausedAt)).has_value()) << diagnostics();
        ASSERT_TRUE(launcher_->wait_for_output(": no new reading for more than", 60s)) << diagnostics();
      },
      kBackAt, true);
}

// The sample with root cause on (samples/config/config-rootcause.json, with
// its own training length): the training run trains the Normal type of the
// bearing group from the feed's cycles beside the learning engine, and it
// is over once that type is mature, after its first 20 periods of 4
// readings. So that it learns the same readings whenever its first cycle
// comes, the training run is fed a fixed part of the normal readings, over
// and over until it is complete. Then the rest of the sample is fed, and
// each of the group's cycles is judged by the readings it holds (the health
// records come far behind the feed, so their arrival tells nothing): its
// record carries its class, Normal for every cycle of the normal stretch,
// not Normal once the wear is plain. No critical root-cause alert ("The
// Device is experiencing Unknown ...") comes before the record of a cycle
// that is not a normal one, and one comes after. A faster feed than the
// road's: what is looked at here does not wait on band records.
class ApmRootCause : public ::testing::Test, protected SampleAgent {
 protected:
  const std::chrono::milliseconds period_ = kSlow ? 600ms : 250ms;

  void SetUp() override {
    if (!install("config-rootcause.json", period_, std::nullopt, "None")) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(launcher::built_edition());
    }
  }
};

// The readings the training run is fed, over and over: more than the 80
// of a mature Normal type plus the few that may come before its first
// cycle, two swings of the sample's oscillation with its lowest trough;
// and reading 0 lies within half a typical step of reading 83 in all
// three, so the step from the part's end back to its start is nearly the
// one the sample makes there.
constexpr int kTrainingPart = 83;
// From this reading on the wear is plain (the bearing temperature jumps to
// nearly four degrees above anything of the normal stretch, with a
// vibration burst, and climbs on) and every cycle is not Normal. A worn
// cycle before it may still be classed Normal, as the Normal type goes on
// learning from the cycles it calls so: 52 of 120 were, in 20 runs.
constexpr int kPlainWearFrom = 264;
// Training periods of a mature Normal type.
constexpr int kMaturePeriods = 20;
// Passes over the part within which the training must be complete (its
// learning engine's 100 cycles take under two).
constexpr int kMaxTrainingPasses = 6;

// The bearing group's readings (temperature, vibration, current) of the
// sample, in order.
std::vector<std::array<double, 3>> bearing_readings() {
  std::ifstream in(QVX_SOURCE_DIR "/samples/pump-readings.csv");
  std::string line;
  std::getline(in, line);
  std::vector<std::array<double, 3>> out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::array<double, 3> r{};
    std::size_t from = 0;
    for (double& v : r) {
      const std::size_t comma = line.find(',', from);
      v = std::stod(line.substr(from, comma - from));
      from = comma + 1;
    }
    out.push_back(r);
  }
  return out;
}

// The sample reading that a cycle row holds, or -1 when none does (a feed
// period that averaged two readings, a row that is not three numbers). No
// two readings of the sample, and no mean of two neighbours, lie this
// close in all three.
int reading_of(const nlohmann::json& row, const std::vector<std::array<double, 3>>& readings) {
  if (!row.is_array() || row.size() != 3) return -1;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    bool same = true;
    for (std::size_t c = 0; c < 3 && same; ++c) {
      same = row[c].is_number() && std::abs(row[c].get<double>() - readings[i][c]) < 5e-4;
    }
    if (same) return static_cast<int>(i);
  }
  return -1;
}

// Where a cycle's readings lie: all in the normal stretch, all in the worn
// one, or neither (it spans the start of the wear, or holds a reading
// that is not the sample's, or readings that do not follow each other as
// fed: one after the other, or from the training part's end to its start).
enum class Stretch { Normal, Worn, Neither };
Stretch stretch_of(const std::vector<int>& readings) {
  if (readings.empty()) return Stretch::Neither;
  for (std::size_t k = 0; k < readings.size(); ++k) {
    if (readings[k] < 0) return Stretch::Neither;
    if (k > 0 && readings[k] != readings[k - 1] + 1 && !(readings[k - 1] == kTrainingPart - 1 && readings[k] == 0))
      return Stretch::Neither;
  }
  if (readings.back() < kNormalReadings) return Stretch::Normal;
  if (readings.front() >= kNormalReadings) return Stretch::Worn;
  return Stretch::Neither;
}

TEST_F(ApmRootCause, TheTrainingRunTrainsTheNormalTypeAndTheRecordsCarryEachCyclesClass) {
  TestSupport::ProgramRunner::Options lo;
  lo.cwd = root_.root();
  lo.unset_env = {"QVX_API_KEY", "api_key"};
  launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
  ASSERT_TRUE(TestSupport::wait_for([&] { return bus().ping().ok(); }, 60s)) << diagnostics();
  const std::size_t log_from = root_.launcher_log().size();
  Collector cycles(wrapped("SecretAbnormalCycle_1"));
  Collector async(plain("APM_ASYNC_JSON"));
  Collector analytics(analytics_records());

  // The readings come a little slower than the feed period, as a sensor's
  // own clock may: no feed period then holds two readings. (One that does
  // averages them, and the cycle it falls into is a reading short.)
  const auto reading_every = period_ + period_ / 25;
  auto replay = [&](const std::string& path) {
    TestSupport::ProgramRunner::Options ro;
    ro.args = {"-rate", std::to_string(reading_every.count()), path};
    ro.cwd = root_.root();
    replay_.emplace(QVX_BINARY_DIR "/bin/qvx-replay", ro);
    return replay_->wait_exit(kLong + reading_every * 300).has_value();
  };

  // The training part until the training is complete; each pass is fed
  // whole, so the rest of the sample, fed next, follows the part's last
  // reading as in the sample.
  ASSERT_TRUE(launcher_->wait_for_output("Training Mode set", kLong)) << diagnostics();
  const std::string part = write_rows("training-part.csv", 0, kTrainingPart);
  int passes = 0;
  while (launcher_->output().find("Training complete!") == std::string::npos) {
    ASSERT_LT(passes, kMaxTrainingPasses) << "the training is not complete" << diagnostics();
    ASSERT_TRUE(replay(part)) << diagnostics();
    ++passes;
  }
  for (const char* file : {"signature.csv", "stats.csv", "meta.csv"}) {
    EXPECT_TRUE(fs::is_regular_file(root_.path(std::string("data/roots/1/types/Normal/") + file))) << file;
  }
  // Mature: its training ended on the periods it counted, not when the
  // learning engine's did (read before the inference run may add to it).
  const std::string meta = root_.read("data/roots/1/types/Normal/meta.csv");
  EXPECT_EQ(meta.substr(0, meta.find(',', 2) + 1), "0," + std::to_string(kMaturePeriods) + ",") << meta;
  EXPECT_TRUE(fs::exists(root_.path("data/models/model_1")));
  ASSERT_TRUE(TestSupport::wait_for(
      [&] { return root_.launcher_log().find("[-] Everything started", log_from) != std::string::npos; }, kLong))
      << diagnostics();

  // The rest of the sample after the part, then until every cycle has its
  // record: the last cycle holds one of the last readings, and once the
  // feed has ended the learning engine sends no band message, so the
  // records end.
  ASSERT_TRUE(replay(write_rows("rest.csv", kTrainingPart, 300))) << diagnostics();
  const std::string rest = std::to_string(300 - kTrainingPart);
  EXPECT_NE(replay_->output().find("Replayed " + rest + " lines: " + rest + " published"), std::string::npos)
      << diagnostics();
  const auto readings = bearing_readings();
  struct Cycle {
    Clock::time_point at;
    std::vector<int> readings;
  };
  auto cycles_so_far = [&] {
    std::vector<Cycle> out;
    for (const auto& m : cycles.messages()) {
      if (!m.body.is_object()) continue;  // the end-of-training watcher's wake-up
      Cycle c{m.at, {}};
      for (std::size_t k = 0; k < m.body.size(); ++k) {
        const std::string key = std::to_string(k);
        c.readings.push_back(m.body.contains(key) ? reading_of(m.body[key], readings) : -1);
      }
      out.push_back(c);
    }
    return out;
  };
  std::optional<Clock::time_point> last_cycle;
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        for (const auto& c : cycles_so_far()) {
          if (std::any_of(c.readings.begin(), c.readings.end(), [](int r) { return r >= 300 - 8; })) {
            last_cycle = c.at;
            return true;
          }
        }
        return false;
      },
      kLong))
      << "no cycle of the sample's last readings" << diagnostics();
  ASSERT_TRUE(TestSupport::wait_for(
      [&] {
        const auto all = analytics.messages();
        return !all.empty() && all.back().at > *last_cycle && Clock::now() - all.back().at > 12 * period_;
      },
      kLong))
      << "the health records do not end" << diagnostics();

  // The classified records of the bearing group, in order: one for every
  // cycle of the inference run but its first, so the last of them belong
  // to the last cycles.
  struct Class {
    Clock::time_point at;
    std::string name;
  };
  std::vector<Class> classes;
  for (const auto& m : analytics.messages()) {
    if (!m.body.is_array()) continue;
    for (const auto& g : m.body) {
      if (!g.is_object() || g.value("GroupId", 0) != 1 || !g.contains("RootCause") || !g["RootCause"].is_object())
        continue;
      const std::string c = g["RootCause"].value("Classification", "");
      if (!c.empty()) classes.push_back({m.at, c});
    }
  }
  const auto all_cycles = cycles_so_far();
  ASSERT_FALSE(classes.empty()) << "no classified cycle" << diagnostics();
  ASSERT_LT(classes.size(), all_cycles.size()) << "more classes than cycles" << diagnostics();
  const std::size_t first = all_cycles.size() - classes.size();
  std::string table;  // per cycle: its first and last reading, its class
  int normal = 0, normal_not_normal = 0, worn = 0, plain_wear = 0, plain_wear_normal = 0, early = 0;
  std::optional<Clock::time_point> not_normal_from;  // the first record of a cycle not a normal one
  for (std::size_t j = 0; j < classes.size(); ++j) {
    const Cycle& c = all_cycles[first + j];
    // Slack for the two receiving threads of this test on a loaded machine.
    if (classes[j].at + 2 * period_ < c.at) ++early;
    const Stretch stretch = stretch_of(c.readings);
    const bool is_normal = classes[j].name == "Normal";
    // A cycle not judged shows each of its readings (-1: none of the sample's).
    std::string held = std::to_string(c.readings.front()) + "-" + std::to_string(c.readings.back());
    if (stretch == Stretch::Neither) {
      held.clear();
      for (int r : c.readings) held += (held.empty() ? "" : "/") + std::to_string(r);
    }
    table += " " + held + ":" + classes[j].name;
    if (stretch == Stretch::Normal) {
      ++normal;
      normal_not_normal += is_normal ? 0 : 1;
    } else if (!not_normal_from) {
      not_normal_from = classes[j].at;
    }
    if (stretch == Stretch::Worn) ++worn;
    if (stretch == Stretch::Worn && c.readings.front() >= kPlainWearFrom) {
      ++plain_wear;
      plain_wear_normal += is_normal ? 1 : 0;
    }
  }
  std::cout << "classes (first-last reading:class):" << table << std::endl;
  EXPECT_EQ(early, 0) << "classes came before their cycles: the records do not follow the cycles one for one";
  // The rest of the sample alone holds 39 normal cycles and 15 worn ones,
  // 9 of them of the plain wear. Most of them are judged: a cycle holding
  // the mean of several readings is not (the intake of a loaded machine
  // may fall behind by a few periods and average what came meanwhile).
  EXPECT_GE(normal, (kNormalReadings - kTrainingPart) / 8) << table;
  EXPECT_GE(worn, (300 - kNormalReadings) / 8) << table;
  EXPECT_GE(plain_wear, (300 - kPlainWearFrom) / 8) << table;
  EXPECT_EQ(normal_not_normal, 0) << "normal cycles not classed Normal:" << table;
  EXPECT_EQ(plain_wear_normal, 0) << "worn cycles classed Normal:" << table;

  int normal_alerts = 0, root_cause_alerts_after = 0;
  ASSERT_TRUE(not_normal_from.has_value()) << table;
  for (const auto& m : async.messages()) {
    for (const auto& r : records_of(m.body)) {
      if (r.value("message_type", "") != "QVXAlert") continue;
      const std::string text = r.value("text_value", "");
      const bool root_cause = text.rfind("The Device is experiencing ", 0) == 0 &&
                              text.find(" Error Confidence (") != std::string::npos;
      if (m.at < *not_normal_from) {
        EXPECT_FALSE(root_cause && r.value("severity", "") == "critical")
            << "critical root-cause alert on the normal readings: " << r.dump() << "\nclasses:" << table;
      } else if (root_cause) {
        ++root_cause_alerts_after;
      }
      if (text == "Root Cause: Normal Behavior") {
        ++normal_alerts;
        EXPECT_EQ(r.value("severity", ""), "info") << r.dump();
      }
    }
  }
  EXPECT_GT(normal_alerts, 0) << "the normal class never reached the exporter" << diagnostics();
  EXPECT_GT(root_cause_alerts_after, 0) << "no root-cause alert on the worn stretch:" << table;

  launcher_->signal(SIGTERM);
  auto status = launcher_->wait_exit(kSlow ? 180s : 60s);
  ASSERT_TRUE(status.has_value()) << diagnostics();
  EXPECT_EQ(TestSupport::exit_code(*status), 0) << diagnostics();
}

// The sample fed without its suction_pressure column: no message reaches
// the learning engine, and within a few feed periods the console says why,
// once, worded for the training run; the whole sample then says it is whole
// again.
class ApmDroppedColumn : public ::testing::Test, protected SampleAgent {
 protected:
  void SetUp() override {
    if (!install("config.json", kPeriod, kTrainingCycles, kPassThrough)) {
      GTEST_SKIP() << "the launcher is built as edition " << launcher::describe(launcher::built_edition());
    }
  }

  // The first `lines` readings of the sample, without the column `dropped`.
  void write_sample(const std::string& name, int lines, const std::string& dropped) {
    std::ifstream sample(QVX_SOURCE_DIR "/samples/pump-readings.csv");
    std::string header, line, out;
    std::getline(sample, header);
    std::vector<std::string> names;
    for (std::size_t from = 0;;) {
      const std::size_t comma = header.find(',', from);
      names.push_back(header.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    auto kept = [&](const std::string& text) {
      std::string row;
      std::size_t from = 0;
      for (const auto& n : names) {
        const std::size_t comma = text.find(',', from);
        if (n != dropped) row += (row.empty() ? "" : ",") + text.substr(from, comma - from);
        from = comma == std::string::npos ? text.size() : comma + 1;
      }
      return row + "\n";
    };
    out = kept(header);
    for (int i = 0; i < lines && std::getline(sample, line); ++i) out += kept(line);
    root_.write(name, out);
  }

  void replay(const std::string& name) {
    TestSupport::ProgramRunner::Options ro;
    ro.args = {"-rate", std::to_string(kPeriod.count()), root_.path(name).string()};
    ro.cwd = root_.root();
    replay_.emplace(QVX_BINARY_DIR "/bin/qvx-replay", ro);
  }
};

TEST_F(ApmDroppedColumn, TheConsoleNamesTheMissingSensorOnceWithinAFewPeriods) {
  write_sample("no-suction.csv", 40, "suction_pressure");
  write_sample("whole.csv", 10, "");
  TestSupport::ProgramRunner::Options lo;
  lo.args = {"-crypto", kPassThrough};
  lo.cwd = root_.root();
  lo.unset_env = {"QVX_API_KEY", "api_key"};
  launcher_.emplace((root_.root() / "bin/launcher").string(), lo);
  ASSERT_TRUE(TestSupport::wait_for([&] { return bus().ping().ok(); }, 60s)) << diagnostics();
  ASSERT_TRUE(launcher_->wait_for_output("Training Mode set", kLong)) << diagnostics();

  replay("no-suction.csv");
  ASSERT_TRUE(replay_->wait_for_output("Replaying ", 30s)) << diagnostics();
  const std::string waits = "training waits: the payloads lack sensor suction_pressure (group Hydraulics) since ";
  ASSERT_TRUE(launcher_->wait_for_output(waits, 10s + kPeriod * 10)) << diagnostics();
  ASSERT_TRUE(replay_->wait_exit(kLong).has_value()) << diagnostics();
  EXPECT_EQ(launcher_->output().find("START TRAINING MODELS"), std::string::npos) << diagnostics();

  replay("whole.csv");
  const std::string whole = "[*] Feed: the payloads carry every configured sensor again";
  ASSERT_TRUE(launcher_->wait_for_output(whole, 10s + kPeriod * 10)) << diagnostics();
  const std::string out = launcher_->output();
  std::size_t n = 0;
  for (auto at = out.find(waits); at != std::string::npos; at = out.find(waits, at + 1)) ++n;
  EXPECT_EQ(n, 1u) << out;
  EXPECT_LT(out.find(waits), out.find(whole)) << out;
  ASSERT_TRUE(replay_->wait_exit(kLong).has_value()) << diagnostics();

  launcher_->signal(SIGTERM);
  EXPECT_TRUE(launcher_->wait_exit(kSlow ? 180s : 60s).has_value()) << diagnostics();
}

}  // namespace
}  // namespace apm_road_5005_scenario
