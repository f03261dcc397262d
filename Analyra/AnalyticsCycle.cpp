/*
 * Keeps a health score, a days figure and a remaining life for each configured group and refreshes
 * them from band messages received over Redis. Control enters through run_band_intake, which hands
 * each payload to on_message; the payload is decoded and filtered, and past the start-up delay one
 * cycle counts the bands, then updates load, score, days and life in that order and publishes the
 * result. initialize has to run before the first message, because it sizes the per-group vectors
 * and builds the layout that decoding needs. Those vectors share one index, the position in
 * s_.groups. The Normara bounds come from a separate polling loop, so a mutex guards them.
 */
#include "AnalyticsCycle.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#include "DatedLog.h"
#include "ExporterCsv.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusWrapper.h"
#include "StartValues.h"
#include "Support_Core/NumberText.h"

namespace Analyra {

namespace analytics_cycle {
namespace {

constexpr double kSecondsPerDay = 86400;

// Gives the values between brackets with single spaces, such as [1 0.5], and [] for an empty list.
std::string list_text(const std::vector<double>& v) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
  out << "]";
  return out.str();
}

// A result in the single precision of the record. One beyond its range
// (a remaining life from an extreme K) becomes the infinity of its sign,
// which the publication refuses with its line, never a cast the float
// cannot hold.
float record_value(double v) {
  // NaN has to be caught first: to_f32 refuses it as well, and since NaN > 0 is false, the
  // fallback below would turn it into minus infinity.
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  return to_f32(v).value_or(v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace analytics_cycle

// The members are built in the order of their declaration, so duty_ can take r_ and holds_ can
// read s_. Both initialisers must use the members, because the parameters have been moved from by
// then.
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
          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count())),
      holds_(s_.holds, [this] {
        // The hold rule gets the channel names in configuration order, taken once here; a later
        // change to s_.channels would not reach it.
        std::vector<std::string> names;
        for (const auto& c : s_.channels) names.push_back(c.name);
        return names;
      }()) {}

// Wall-clock seconds, because the start times are stored in Redis and compared again after a
// restart. The log throttles use the steady clock instead.
std::int64_t AnalyticsCycle::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
}

// A failed read comes back as nullopt and the error text is dropped, so callers see only that
// there is no value.
std::optional<std::string> AnalyticsCycle::get(const std::string& key) const {
  auto got = SafeRedis::Get(r_, key, SafeRedis::Custom_decrypt);
  if (!got) return std::nullopt;
  return got.value();
}

void AnalyticsCycle::set(const std::string& key, const std::string& value) const {
  SafeRedis::Set(r_, key, value, -1, SafeRedis::Custom_encrypt);
}

// Needs a non-moved s_ and may be called again: the per-group vectors, the layout and both message
// counters are rebuilt from the start.
void AnalyticsCycle::initialize() {
  if (s_.tessary) {
    std::vector<RouterGroup> groups;
    // router.groups and router.channels are parallel lists: entry i of the second holds the
    // channels of group i.
    for (std::size_t i = 0; i < s_.router.groups.size(); ++i) {
      RouterGroup g{s_.router.groups[i], {}};
      for (const auto& c : s_.router.channels[i]) g.channels.push_back(c.name);
      groups.push_back(std::move(g));
    }
    // A failure here is logged and the start goes on; a table that still cannot be written ends
    // the run later, when cycle appends its first row.
    if (auto st = start_output(groups, s_.autotuner, s_.root); !st) Logger::ErrorLogOnly.Print(st.error().text);
  }
  const std::size_t n = s_.groups.size();
  // Group 3 reads the keys 3_HS, 3_Days and 3_RL. The three lists follow the order of s_.groups,
  // which is what lets position i of each reply be assigned to group i below.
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
  // One failed read discards all three replies, so that no group mixes stored figures with
  // defaults. Each group then starts as new: score 1, days DTNM, life RLnom.
  if (!hs || !days || !rl) {
    for (std::size_t i = 0; i < n; ++i) {
      H_[i] = 1;
      D_[i] = s_.groups[i].DTNM;
      RL_[i] = s_.groups[i].RLnom;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& hs_text = hs.value().at(i);
      const std::string& days_text = days.value().at(i);
      const std::string& rl_text = rl.value().at(i);
      const StartValues v = group_start_values(s_.groups[i], hs_text, days_text, rl_text);
      H_[i] = v.H;
      D_[i] = v.D;
      RL_[i] = v.RL;
      for (const std::string& suffix : v.refused) {
        // v.refused holds key suffixes, so the suffix both picks the text to quote and completes
        // the key name in the warning.
        const std::string& text = suffix == "_HS" ? hs_text : suffix == "_Days" ? days_text : rl_text;
        Logger::WarningLogger.Print("start value " + std::to_string(s_.groups[i].GroupID) + suffix + " refused (" +
                                    Logger::outside_text(text.substr(0, 64)) + "): it starts at 0");
      }
    }
  }
  if (s_.print_threshold >= 3 && console_) {
    *console_ << "HealthScore, Days, RL\n"
              << analytics_cycle::list_text(H_) << "\n"
              << analytics_cycle::list_text(D_) << "\n"
              << analytics_cycle::list_text(RL_) << "\n";
  }
  if (!get("HS_Reset")) set("HS_Reset", "0");
  // This must follow the default above: in Tessary mode the first message that reaches the reset
  // test then puts the scores at 1 and the days at DTNM, whatever was restored.
  if (s_.tessary) set("HS_Reset", "1");
  if (!get("RL_Reset")) set("RL_Reset", "0");
  // Continues a stored start time, so that elapsed time runs on across restarts. Without one, the
  // present second is stored and becomes the start.
  auto start_of = [this](const char* key) -> std::int64_t {
    auto got = get(key);
    if (!got) {
      const std::int64_t now = now_seconds();
      set(key, std::to_string(now));
      return now;
    }
    return start_time_value(*got);
  };
  std::vector<std::int32_t> ids;
  for (const auto& g : s_.groups) ids.push_back(g.GroupID);
  // Decoding keeps only what this layout names. With an empty layout every group of a message
  // would count as unknown and no cycle would get past its empty-message test.
  layout_ = band_layout(ids, s_.channels);
  RL_Start_Time_ = start_of("RL_Start_Time");
  start_time_ = start_of("HS_Start_Time");
  delay_counter_ = 0;
  cycleCounter_ = 0;
}

// Replaces the whole triple under the lock, so a cycle copying it cannot see bounds of two
// different reads.
void AnalyticsCycle::set_normara(const NormaraBounds& bounds) {
  std::lock_guard lock(normara_mutex_);
  normara_ = bounds;
}

Support::Status AnalyticsCycle::on_message(const std::string& payload) {
  // Decoding comes before the delay test because the hold rule has to see the messages of the
  // delay as well; their bands are then dropped.
  auto decoded = take_bands(payload);
  // The counter is compared before it is raised, so HealthScoreDelay + 1 messages are passed over:
  // with a delay of 3 the counter goes from 0 to 4 and the fifth message runs the first cycle.
  // Unreadable messages count towards the delay too.
  if (!(s_.HealthScoreDelay < delay_counter_)) {
    ++delay_counter_;
    if (s_.print_threshold >= 5 && console_) *console_ << "Delay count " << delay_counter_ << "\n";
    return {};
  }
  return cycle(std::move(decoded));
}

// Flattens the bands into view_, lets the hold rule judge them, then erases the held ones from the
// decoded table. A decoding error is passed on without the rule being asked.
Support::Result<BandMessage> AnalyticsCycle::take_bands(const std::string& payload) {
  auto decoded = decode_bands(payload, layout_);
  if (!decoded) return decoded;
  BandTable& bands = decoded.value().bands;
  view_.clear();
  for (const auto& [g, channels] : bands) {
    for (const auto& [name, b] : channels) view_.push_back({name, b.U, b.R, b.L});
  }
  const Configuration::TakenBands taken = holds_.take(view_);
  // The index ties verdicts to channels by position alone. Both walks go through the same sorted
  // maps, and i must advance for an erased channel too, or each later verdict would fall on the
  // wrong channel.
  std::size_t i = 0;
  for (auto g = bands.begin(); g != bands.end();) {
    for (auto c = g->second.begin(); c != g->second.end();) {
      c = taken.judged(i++) ? std::next(c) : g->second.erase(c);
    }
    // A group with no channel left is removed as well, because cycle and the count take a group's
    // presence in the table to mean that it has something to judge.
    g = g->second.empty() ? bands.erase(g) : std::next(g);
  }
  for (const auto& name : taken.released) {
    if (const auto pass = released_warning_.admit(clock_.steady_now()); pass.write) {
      Logger::WarningLogOnly.Print("channel " + Logger::outside_text(name) + " has not been counted for " +
                                   std::to_string(Configuration::max_held_in_a_row(s_.holds)) +
                                   " band messages in a row (its readings keep coming back): it is counted "
                                   "again" + pass.suffix());
    }
  }
  return decoded;
}

// Logs what decoding left out. With ten different unknown groups, eight are named once each, the
// ninth brings the summary line and the tenth nothing. The cap also bounds the memory that outside
// keys can take up.
void AnalyticsCycle::report(const BandMessage& msg) {
  for (const auto& g : msg.unknown_groups) {
    if (named_unknown_.count(g)) continue;
    if (named_unknown_.size() < kMaxNamedUnknownGroups) {
      named_unknown_.insert(g);
      Logger::WarningLogOnly.Print("band message group " + Logger::outside_text(g) +
                                   " is not a configured health group; it is not counted");
    } else if (!unknown_summary_logged_) {
      unknown_summary_logged_ = true;
      // Appended, not joined with "+": g++ 12 warns falsely (-Wrestrict) on a
      // literal joined with a number's text on 32-bit boards.
      std::string text = "more than ";
      text += std::to_string(kMaxNamedUnknownGroups);
      text += " band message groups are not configured health groups; they are not counted, and no further one "
              "is named";
      Logger::WarningLogOnly.Print(text);
    }
  }
  if (msg.refused_bands == 0) return;
  // The throttle is asked only when a band was refused.
  if (const auto pass = bad_band_warning_.admit(clock_.steady_now()); pass.write) {
    const auto held = pass.held_back;
    Logger::WarningLogOnly.Print("band of " + Logger::outside_text(msg.first_refused) +
                                 " refused: not three numbers within single precision; the channel is not "
                                 "judged" +
                                 (held ? " (" + std::to_string(held) + " messages with refused bands before)" : ""));
  }
}

// Returns an error only for a table row that cannot be appended. An unreadable message or a
// payload that cannot be built is logged and ends just this cycle, so the intake keeps running.
Support::Status AnalyticsCycle::cycle(Support::Result<BandMessage> decoded) {
  const std::size_t n = s_.groups.size();
  if (!decoded) {
    if (const auto pass = bad_message_warning_.admit(clock_.steady_now()); pass.write) {
      Logger::WarningLogOnly.Print("band message not taken (" + Logger::outside_text(decoded.error().text) +
                                   "); no record is published for it" + pass.suffix());
    }
    return {};
  }
  const BandMessage& msg = decoded.value();
  report(msg);
  // Only the groups whose feed is fresh come in a message: one without any
  // configured group has nothing to judge, and nothing is published for it.
  if (msg.bands.empty()) return {};

  double elapsed = static_cast<double>(now_seconds() - start_time_);
  // The first group's DTNM sets the period for all groups: at 30 it ends after 2,592,000 seconds.
  // front() is valid here, since a band can only have come through if at least one group is
  // configured. The reset is requested through the key, so the test below handles it like one set
  // from outside.
  if (elapsed / analytics_cycle::kSecondsPerDay > s_.groups.front().DTNM) set("HS_Reset", "1");
  if (reset_requested(get("HS_Reset"))) {
    for (std::size_t i = 0; i < n; ++i) {
      D_[i] = s_.groups[i].DTNM;
      H_[i] = 1;
    }
    // The new start is written back to Redis so that a restart does not count from the old one,
    // and the request is cleared so that it acts once.
    start_time_ = now_seconds();
    set("HS_Start_Time", std::to_string(start_time_));
    set("HS_Reset", "0");
  }
  if (reset_requested(get("RL_Reset"))) {
    RL_Start_Time_ = now_seconds();
    set("RL_Start_Time", std::to_string(RL_Start_Time_));
    // This reset touches the remaining life and its own start time only; score and days have the
    // separate one above.
    for (std::size_t i = 0; i < n; ++i) RL_[i] = s_.groups[i].RLnom;
    set("RL_Reset", "0");
  }
  // Taken again because a reset may just have moved start_time_; the earlier figure would carry
  // the finished period into the days calculation.
  elapsed = static_cast<double>(now_seconds() - start_time_);

  CountInput in;
  for (const auto& g : s_.groups) {
    in.group_ids.push_back(g.GroupID);
    in.intensity.push_back(g.Intensity);
  }
  in.channels = s_.channels;
  if (s_.security) {
    // The lock is held for the copy only, so the poller does not wait for the count. Until the
    // first set_normara the bounds are all 0, which judges as in band, though the channels still
    // enter the channel count.
    std::lock_guard lock(normara_mutex_);
    in.normara = normara_;
  }
  in.exporter_cells = s_.tessary;
  in.now_text = rfc3339_local(now_seconds());
  // Besides returning the counts, this writes abnormal channels and penalty rows into the records,
  // so it has to come before the results are set and the payload is built.
  CountResult count = getRedCounterSub(msg.bands, in, output_);
  const std::vector<bool>& present = count.present;

  std::vector<double> rD(n), noise(n), aging(n), dtnm(n), rlnom(n), k(n);
  std::vector<std::string> pdm(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The presence test comes first so that update_load is not called for an absent group. Its old
    // rD is still copied below, because the model functions take full-length vectors.
    if (present[i] && update_load(load_[i], count.redCounter[i], count.cpg[i], s_.groups[i]) &&
        s_.print_threshold >= 5 && console_) {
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
  // Taken after the resets, so a score that was just reset is damped from 1 and not from its value
  // before the reset.
  preH_ = H_;
  const std::vector<double> raw = calcHealthScore(rD, noise, aging);
  for (std::size_t i = 0; i < n; ++i) {
    if (!present[i]) continue;
    // Only present groups take the damped score; an absent group's raw value is computed and
    // ignored.
    H_[i] = damp_score(preH_[i], raw[i], s_.groups[i].Hysteresis);
    output_[i].TransferTable(static_cast<float>(H_[i]), static_cast<float>(preH_[i]));
  }
  // A group the message left out keeps its days and remaining life.
  const std::vector<double> D_before = D_;
  const std::vector<double> RL_before = RL_;
  // Days and life are worked out from the damped scores, so this must follow the loop above. Both
  // calls cover absent groups too, which is why the saved values are put back afterwards.
  calcDaysTilNextMaintenance(H_, elapsed, analytics_cycle::kSecondsPerDay, dtnm, pdm, D_, s_.AiFeedRate, rD);
  RL_ = calc_RL(H_, rlnom, k, static_cast<double>(RL_Start_Time_), static_cast<double>(now_seconds()));
  for (std::size_t i = 0; i < n; ++i) {
    if (present[i]) continue;
    D_[i] = D_before[i];
    RL_[i] = RL_before[i];
  }
  const double duty = duty_.dutyRate();

  if (s_.tessary) {
    // Every table gets its row, so that the tables stay of one length; the
    // band cells of a group or channel the message left out are empty.
    for (std::size_t i = 0; i < n; ++i) {
      fill_health_cells(count.csvData[i], H_[i]);
      const std::string path = table_path(s_.root, s_.autotuner, std::to_string(s_.groups[i].GroupID));
      // A failed append returns before anything is published for this message, and run_band_intake
      // ends with that error.
      if (auto st = append_row(path, count.csvData[i]); !st) return st;
    }
  }
  // Counts cycles only while root-cause work is off; the counter limits the marking in the loop
  // below.
  if (!s_.do_RootCause) ++cycleCounter_;

  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!present[i]) continue;
    // The random draw enters only the figures put in the record; D_ and RL_, from which the next
    // cycle continues, are not assigned here.
    const double dtm = published_value(D_[i], dtnm[i], unit(rng_));
    const double rl = published_value(RL_[i], rlnom[i], unit(rng_));
    output_[i].SetResults(analytics_cycle::record_value(H_[i]), analytics_cycle::record_value(dtm),
                          analytics_cycle::record_value(rl), analytics_cycle::record_value(duty));
    // Marking is tried only while the counter is within SplitCounter: with 5, in cycles 1 to 5. A
    // successful mark sets the counter back to 0, so the next five cycles may mark again.
    if (!s_.do_RootCause && cycleCounter_ <= s_.SplitCounter && output_[i].MarkUnknownIfRowsWaiting()) {
      cycleCounter_ = 0;
    }
  }

  // The presence flags go along so that absent groups can be left out. By now the state has been
  // updated, so a payload that fails costs the message its publication but not its effect on the
  // scores.
  auto text = analytics_payload(output_, present, s_.print_threshold, console_);
  if (!text) {
    Logger::ErrorLogger.Print("Analytics message not published: " + text.error().text);
    return {};
  }
  Logger::Info(text.value());
  SafeRedis::Publish(publisher_, kAnalyticsChannel, text.value(), SafeRedis::Custom_encrypt);
  // The move comes last because logging and publishing still read the text. After a failed payload
  // the previous one stays here.
  last_payload_ = std::move(text.value());
  return {};
}

// Meant for a thread of its own: it loops with pauses until stopped, and set_normara is its only
// contact with the cycle.
void updateNormara(const SafeRedis::RedisClient& r, AnalyticsCycle& cycle, Support::Clock& clock,
                   Support::Sleeper& sleeper, const std::string& root, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto got = SafeRedis::Mget(r, {"Normara_U", "Normara_R", "Normara_L"}, SafeRedis::Custom_decrypt);
    std::string error;
    NormaraBounds b;
    if (!got) {
      error = got.error().text;
    } else {
      auto u = Support::parse_f64(got.value().at(0)), v = Support::parse_f64(got.value().at(1)),
           l = Support::parse_f64(got.value().at(2));
      // The three values are accepted together or not at all, so one unreadable bound does not get
      // mixed with two new ones.
      if (u && v && l) {
        b = {u.value(), v.value(), l.value()};
      } else {
        error = "a Normara bound is not a number: " + Logger::outside_text(got.value().at(0)) + " " +
                Logger::outside_text(got.value().at(1)) + " " + Logger::outside_text(got.value().at(2));
      }
    }
    if (!error.empty()) {
      Ilog(error + " \nAttempting to Mget Normara Values again", "Error", clock, root);
      // A false return means the pause was cut short by the stop request, so the function leaves
      // without another read.
      if (!sleeper.sleep_for(std::chrono::seconds(5), stop)) return;
      continue;
    }
    cycle.set_normara(b);
    if (!sleeper.sleep_for(std::chrono::seconds(1), stop)) return;
  }
}

// Runs the cycle on the calling thread, one message after another, so a new receive starts only
// when the last message is finished.
Support::Status run_band_intake(SafeRedis::Subscription sub, AnalyticsCycle& cycle, Support::Sleeper& sleeper,
                                std::stop_token stop) {
  bool failing = false;
  while (!stop.stop_requested()) {
    auto got = SafeRedis::Subscriber(sub, SafeRedis::Custom_decrypt, stop);
    // Tested before the result is looked at, so that a receive ended by the stop request is not
    // logged as a failure.
    if (stop.stop_requested()) return {};
    if (!got) {
      // No message came, so there is nothing to judge: the receive that
      // follows the pause dials again and subscribes again.
      if (!failing) {
        failing = true;
        Logger::WarningLogger.Print("band messages cannot be received (" +
                                    Logger::outside_text(got.error().text) + "); trying again every second");
      }
      if (!sleeper.sleep_for(kReceiveRetry, stop)) return {};
      continue;
    }
    if (failing) {
      failing = false;
      Logger::InfoLogOnly.Print("band messages are received again");
    }
    // Refused messages come back as success and the loop goes on; an error here ends the intake.
    if (auto st = cycle.on_message(got.value()); !st) return st;
  }
  return {};
}

}  // namespace Analyra
