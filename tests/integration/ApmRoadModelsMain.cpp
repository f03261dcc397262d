// apm-road-models CONFIG READINGS FOLDER
// Trains the learning engine once on the sample readings, as a training
// run of the agent would (one reading per feed period, the configuration's
// training cycles as the APM road's cases set them), and writes its model
// files into FOLDER (emptied first), enciphered with the bus key of the
// kept set (ApmRoadModels.h). The run is the engine's own, in-process, on a
// clock moved by hand and without a bus: it takes well under a second.
// Ends with status 0 once the set is written, 1 on any failure (said on
// standard error).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ApmRoadModels.h"
#include "EngineRun.h"
#include "SafeRedis_Core/BusKey.h"
#include "Startup.h"
#include "support/ManualClock.h"

namespace {

namespace fs = std::filesystem;
using namespace Cognira;

// A bus that takes everything and answers nothing: the control key never
// asks for a pause or a reset.
class NoBus final : public EngineBus {
 public:
  void heartbeat(std::int64_t) override {}
  std::optional<std::string> read_reset() override { return std::nullopt; }
  void write_reset(const std::string&) override {}
  void publish(std::size_t, const std::string&, const std::string&) override {}
  void mset(std::size_t, const std::vector<std::pair<std::string, double>>&) override {}
  void publish_end(const std::string&) override {}
};

// Each pause of the run ends one cycle: the next reading is fed then.
class FeedAtEachCycle final : public Support::Sleeper {
 public:
  FeedAtEachCycle(TestSupport::ManualClock& clock, std::function<void()> next)
      : clock_(clock), next_(std::move(next)) {}
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    next_();
    return clock_.sleep_for(d, stop);
  }

 private:
  TestSupport::ManualClock& clock_;
  std::function<void()> next_;
};

int fail(const std::string& what) {
  std::cerr << "apm-road-models: " << what << std::endl;
  return 1;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: apm-road-models CONFIG READINGS FOLDER");
  const fs::path folder = fs::absolute(argv[3]);

  // The sample configuration as the APM road's cases set it; the feed
  // period stores nothing in the models.
  nlohmann::json config = nlohmann::json::parse(read_file(argv[1]), nullptr, false);
  if (!config.is_object()) return fail(std::string("no configuration in ") + argv[1]);
  config["General"]["APIkey"] = apm_road_models::kApiKey;
  config["AI_general"]["TrainingSecs"] = apm_road_models::kTrainingCycles;
  ConfigRead read = settings_from_json(config.dump());
  if (!read.errors.empty()) return fail(read.errors.front());
  const Settings& settings = read.settings;
  if (auto st = validate_settings(settings, false); !st) return fail(st.error().text);

  // The readings by sensor name (the sample's header), fed under the names
  // of their channels as feature shaping sends them.
  std::vector<std::string> sensor_of_column;
  std::vector<std::vector<std::string>> rows;
  {
    std::istringstream in(read_file(argv[2]));
    std::string line;
    std::getline(in, line);
    for (std::istringstream header(line); std::getline(header, line, ',');) sensor_of_column.push_back(line);
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      rows.emplace_back();
      for (std::istringstream fields(line); std::getline(fields, line, ',');) rows.back().push_back(line);
    }
  }
  std::vector<std::string> channel_of_column(sensor_of_column.size());
  for (const auto& c : config["Channels"]) {
    for (std::size_t i = 0; i < sensor_of_column.size(); ++i) {
      if (c.value("SensName", "") == sensor_of_column[i]) channel_of_column[i] = c.value("ChanName", "");
    }
  }
  if (rows.size() < static_cast<std::size_t>(apm_road_models::kTrainingCycles) + 2)
    return fail(std::string("too few readings in ") + argv[2]);

  const std::string key = SafeRedis::generate_key(apm_road_models::kApiKey, apm_road_models::kDeviceId);
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return fail("cannot make " + folder.string() + ": " + ec.message());

  RunMode mode;
  mode.train = true;
  mode.solve_pauses = false;
  mode.model_dir = folder.string() + "/";
  const std::vector<std::string> names = channel_names(settings, false);
  LatestValues feed(names, "featrix_data_feed"), raw(names, "featrix_data_feed_raw");
  std::size_t next_row = 0;
  bool fed_all = true;
  auto feed_next = [&] {
    if (next_row >= rows.size()) return;
    nlohmann::json values = nlohmann::json::object();
    for (std::size_t i = 0; i < rows[next_row].size() && i < channel_of_column.size(); ++i) {
      if (!channel_of_column[i].empty()) values[channel_of_column[i]] = std::stod(rows[next_row][i]);
    }
    fed_all = fed_all && feed.store_object(values.dump()).ok() && raw.store_object(values.dump()).ok();
    ++next_row;
  };
  feed_next();
  IntakeFlags flags;
  ScaleHistories histories;
  FeedFreshness freshness(stale_limit(settings));
  FreshnessLines freshness_lines(settings.StalePeriods);
  TestSupport::ManualClock clock;
  FeedAtEachCycle sleeper(clock, feed_next);
  std::ostringstream console;
  EngineContext ctx;
  ctx.settings = &settings;
  ctx.mode = &mode;
  ctx.feed = &feed;
  ctx.raw = &raw;
  ctx.flags = &flags;
  ctx.histories = &histories;
  ctx.freshness = &freshness;
  ctx.freshness_lines = &freshness_lines;
  ctx.make_bus = [](const RunTables&) -> std::unique_ptr<EngineBus> { return std::make_unique<NoBus>(); };
  ctx.clock = &clock;
  ctx.sleeper = &sleeper;
  ctx.bus_key = key;
  ctx.console = &console;
  EngineRun run(ctx);
  const RunEnd end = run.run();
  if (end != RunEnd::Trained) return fail("the training did not end with its models: " + run.fatal_text());
  if (!fed_all) return fail("a reading was refused");
  for (const char* file : apm_road_models::kFiles) {
    if (!fs::is_regular_file(folder / file)) return fail(std::string("the training wrote no ") + file);
  }
  std::cout << "apm-road-models: " << run.training_periods() << " training periods on the first " << next_row << " readings,"
            << " written to " << folder.string() << std::endl;
  return 0;
}
