#include "AnalyticsCycle.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>

#include "DatedLog.h"
#include "ExporterCsv.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace {

constexpr double kSecondsPerDay = 86400;

std::optional<double> parse_double(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::int64_t parse_int_or_zero(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

std::string list_text(const std::vector<double>& v) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  out << "]";
  return out.str();
}

}  // namespace

AnalyticsCycle::AnalyticsCycle(CycleSettings settings, SafeRedis::RedisClient r, SafeRedis::RedisClient publisher,
                               OutputList& output, Support::Clock& clock, std::ostream* console)
    : s_(std::move(settings)),
      r_(std::move(r)),
      publisher_(std::move(publisher)),
      output_(output),
      clock_(clock),
      console_(console),
      duty_(r_, clock),
      rng_(static_cast<std::mt19937::result_type>(
          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count())) {}

std::int64_t AnalyticsCycle::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

std::optional<std::string> AnalyticsCycle::get(const std::string& key) const {
  auto got = SafeRedis::Get(r_, key, SafeRedis::Custom_decrypt);
  if (!got) return std::nullopt;
  return got.value();
}

void AnalyticsCycle::set(const std::string& key, const std::string& value) const {
  SafeRedis::Set(r_, key, value, -1, SafeRedis::Custom_encrypt);
}

void AnalyticsCycle::initialize() {
  if (s_.tessary) {
    std::vector<RouterGroup> groups;
    for (std::size_t i = 0; i < s_.router.groups.size(); ++i) {
      RouterGroup g{s_.router.groups[i], {}};
      for (const auto& c : s_.router.channels[i]) g.channels.push_back(c.name);
      groups.push_back(std::move(g));
    }
    if (auto st = start_output(groups, s_.autotuner, s_.root); !st) Logger::ErrorLogOnly.Print(st.error().text);
  }
  const std::size_t n = s_.groups.size();
  std::vector<std::string> hsList, daysList, rlList;
  load_.clear();
  for (const auto& g : s_.groups) {
    const std::string id = std::to_string(g.GroupID);
    hsList.push_back(id + "_HS");
    daysList.push_back(id + "_Days");
    rlList.push_back(id + "_RL");
    load_.push_back(initial_load(g));
  }
  preH_.assign(n, 0);
  auto hs = SafeRedis::Mget(r_, hsList, SafeRedis::Custom_decrypt);
  auto days = SafeRedis::Mget(r_, daysList, SafeRedis::Custom_decrypt);
  auto rl = SafeRedis::Mget(r_, rlList, SafeRedis::Custom_decrypt);
  H_.assign(n, 0);
  D_.assign(n, 0);
  RL_.assign(n, 0);
  if (!hs || !days || !rl) {
    for (std::size_t i = 0; i < n; ++i) {
      H_[i] = 1;
      D_[i] = s_.groups[i].DTNM;
      RL_[i] = s_.groups[i].RLnom;
    }
  } else {
    // A missing key reads "nil" and so starts at 0, like any unparsable value.
    for (std::size_t i = 0; i < n; ++i) {
      H_[i] = parse_double(hs.value().at(i)).value_or(0);
      D_[i] = parse_double(days.value().at(i)).value_or(0);
      RL_[i] = parse_double(rl.value().at(i)).value_or(0);
    }
  }
  if (s_.print_threshold >= 3 && console_) {
    *console_ << "HealthScore, Days, RL\n" << list_text(H_) << "\n" << list_text(D_) << "\n" << list_text(RL_) << "\n";
  }
  if (!get("HS_Reset")) set("HS_Reset", "0");
  if (s_.tessary) set("HS_Reset", "1");
  if (!get("RL_Reset")) set("RL_Reset", "0");
  auto start_of = [this](const char* key) -> std::int64_t {
    auto got = get(key);
    if (!got) {
      const std::int64_t now = now_seconds();
      set(key, std::to_string(now));
      return now;
    }
    return parse_int_or_zero(*got);
  };
  RL_Start_Time_ = start_of("RL_Start_Time");
  start_time_ = start_of("HS_Start_Time");
  delay_counter_ = 0;
  cycleCounter_ = 0;
}

void AnalyticsCycle::set_normara(const NormaraBounds& bounds) {
  std::lock_guard lock(normara_mutex_);
  normara_ = bounds;
}

Support::Status AnalyticsCycle::on_message(const std::optional<std::string>& payload) {
  if (!(s_.HealthScoreDelay < delay_counter_)) {
    ++delay_counter_;
    if (s_.print_threshold >= 5 && console_) *console_ << "Delay count " << delay_counter_ << "\n";
    return {};
  }
  return cycle(payload);
}

Support::Status AnalyticsCycle::cycle(const std::optional<std::string>& payload) {
  const std::size_t n = s_.groups.size();
  double elapsed = static_cast<double>(now_seconds() - start_time_);
  if (elapsed / kSecondsPerDay > s_.groups.front().DTNM) set("HS_Reset", "1");
  if (auto v = get("HS_Reset"); v && *v == "1") {
    for (std::size_t i = 0; i < n; ++i) {
      D_[i] = s_.groups[i].DTNM;
      H_[i] = 1;
    }
    start_time_ = now_seconds();
    set("HS_Start_Time", std::to_string(start_time_));
    set("HS_Reset", "0");
  }
  if (auto v = get("RL_Reset"); v && *v == "1") {
    RL_Start_Time_ = now_seconds();
    set("RL_Start_Time", std::to_string(RL_Start_Time_));
    for (std::size_t i = 0; i < n; ++i) RL_[i] = s_.groups[i].RLnom;
    set("RL_Reset", "0");
  }
  elapsed = static_cast<double>(now_seconds() - start_time_);

  if (payload) {
    if (auto st = merge_bands(*payload, ai_data_); !st && !warned_bad_json_) {
      warned_bad_json_ = true;
      Logger::WarningLogOnly.Print("band message not taken (" + Logger::outside_text(st.error().text) +
                                   "); the last bands stay in effect");
    }
  }

  CountInput in;
  for (const auto& g : s_.groups) {
    in.group_ids.push_back(g.GroupID);
    in.intensity.push_back(g.Intensity);
  }
  in.channels = s_.channels;
  if (s_.security) {
    std::lock_guard lock(normara_mutex_);
    in.normara = normara_;
  }
  in.exporter_cells = s_.tessary;
  in.now_text = rfc3339_local(now_seconds());
  CountResult count = getRedCounterSub(ai_data_, in, output_);
  for (const auto& g : count.unknown_groups) {
    if (warned_groups_.insert(g).second) {
      Logger::WarningLogOnly.Print("band message group " + Logger::outside_text(g) +
                                   " is not a configured health group; it is not counted");
    }
  }

  std::vector<double> rD(n), noise(n), aging(n), dtnm(n), rlnom(n), k(n);
  std::vector<std::string> pdm(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (update_load(load_[i], count.redCounter[i], count.cpg[i], s_.groups[i]) && s_.print_threshold >= 5 &&
        console_) {
      *console_ << "*\n";
    }
    rD[i] = load_[i].rD;
    noise[i] = s_.groups[i].Noise;
    aging[i] = s_.groups[i].Aging;
    dtnm[i] = s_.groups[i].DTNM;
    rlnom[i] = s_.groups[i].RLnom;
    k[i] = s_.groups[i].K;
    pdm[i] = s_.groups[i].PdM;
  }
  preH_ = H_;
  const std::vector<double> raw = calcHealthScore(rD, noise, aging);
  for (std::size_t i = 0; i < n; ++i) {
    H_[i] = damp_score(preH_[i], raw[i], s_.groups[i].Hysteresis);
    output_[i].TransferTable(static_cast<float>(H_[i]), static_cast<float>(preH_[i]));
  }
  calcDaysTilNextMaintenance(H_, elapsed, kSecondsPerDay, dtnm, pdm, D_, s_.AiFeedRate, rD);
  RL_ = calc_RL(H_, rlnom, k, static_cast<double>(RL_Start_Time_), static_cast<double>(now_seconds()));
  const double duty = duty_.dutyRate();

  if (s_.tessary) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!count.present[i]) continue;
      fill_health_cells(count.csvData[i], H_[i]);
      const std::string path = table_path(s_.root, s_.autotuner, std::to_string(s_.groups[i].GroupID));
      if (auto st = append_row(path, count.csvData[i]); !st) return st;
    }
  }
  if (!s_.do_RootCause) ++cycleCounter_;

  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double dtm = published_value(D_[i], dtnm[i], unit(rng_));
    const double rl = published_value(RL_[i], rlnom[i], unit(rng_));
    output_[i].SetResults(static_cast<float>(H_[i]), static_cast<float>(dtm), static_cast<float>(rl),
                          static_cast<float>(duty));
    if (!s_.do_RootCause && cycleCounter_ <= s_.SplitCounter && output_[i].MarkUnknownIfRowsWaiting()) {
      cycleCounter_ = 0;
    }
  }

  auto text = analytics_payload(output_, s_.print_threshold, console_);
  if (!text) {
    Logger::ErrorLogger.Print("Analytics message not published: " + text.error().text);
    return {};
  }
  Logger::Info(text.value());
  SafeRedis::Publish(publisher_, kAnalyticsChannel, text.value(), SafeRedis::Custom_encrypt);
  last_payload_ = std::move(text.value());
  return {};
}

void updateNormara(const SafeRedis::RedisClient& r, AnalyticsCycle& cycle, Support::Clock& clock,
                   Support::Sleeper& sleeper, const std::string& root, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto got = SafeRedis::Mget(r, {"Normara_U", "Normara_R", "Normara_L"}, SafeRedis::Custom_decrypt);
    std::string error;
    NormaraBounds b;
    if (!got) {
      error = got.error().text;
    } else {
      auto u = parse_double(got.value().at(0)), v = parse_double(got.value().at(1)),
           l = parse_double(got.value().at(2));
      if (u && v && l && std::isfinite(*u) && std::isfinite(*v) && std::isfinite(*l)) {
        b = {*u, *v, *l};
      } else {
        error = "a Normara bound is not a number: " + Logger::outside_text(got.value().at(0)) + " " +
                Logger::outside_text(got.value().at(1)) + " " + Logger::outside_text(got.value().at(2));
      }
    }
    if (!error.empty()) {
      Ilog(error + " \nAttempting to Mget Normara Values again", "Error", clock, root);
      if (!sleeper.sleep_for(std::chrono::seconds(5), stop)) return;
      continue;
    }
    cycle.set_normara(b);
    if (!sleeper.sleep_for(std::chrono::seconds(1), stop)) return;
  }
}

}  // namespace Analyra
