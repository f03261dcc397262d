/*
 * Carries one engine run from its tables to one of four ends: fatal, trained, reset or stopped.
 * Each cycle takes readings from the feed, turns them into samples laid out by group, and hands
 * these to either a training or an inference step; then it reads the control key and sleeps for
 * what is left of the period. The steps share the member tables, so their order matters: collect
 * fills result_, build_samples reads it, and the steps use the samples and flags that come out. A
 * step that returns false has already recorded its status and text through fail.
 */
#include "EngineRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <ostream>

#include "LateCycles.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "ModelFiles.h"
#include "NumberText.h"
#include "Support_Core/NumberText.h"

namespace Cognira {

namespace engine_run {
namespace {

constexpr const char* kResetLine = "RESET===RESET======RESET======RESET======RESET======RESET===";

std::string unix_seconds(const Support::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return std::to_string(static_cast<std::int64_t>(s));
}

std::int64_t unix_nanos(const Support::Clock& clock) {
  return static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// data/ and the model directory, owner only, when missing.
void ensure_model_dir(const std::string& dir) {
  // Makes each leading part in turn, since mkdir creates one level only: "data/m" gives "data/"
  // and then "data/m". In a run of slashes only the last one counts. Results are ignored because a
  // directory that already exists also makes mkdir fail; setup's first file write shows whether
  // the place is usable.
  std::string partial;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    partial.push_back(dir[i]);
    if (dir[i] == '/' && (i + 1 == dir.size() || dir[i + 1] != '/')) {
      (void)::mkdir(partial.c_str(), 0700);
    }
  }
  (void)::mkdir(dir.c_str(), 0700);
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  // The formatted stamp takes 19 characters and a terminator, so 32 bytes are enough.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace
}  // namespace engine_run

EngineRun::EngineRun(EngineContext context) : ctx_(std::move(context)) {}

// Keeps the reason for the end of the run. Status 2 is used for model and limit files that cannot
// be read, status 1 for the other failures. Functions that return bool ignore the result and
// return false themselves.
RunEnd EngineRun::fail(int status, std::string text) {
  fatal_status_ = status;
  fatal_text_ = std::move(text);
  return RunEnd::Fatal;
}

bool EngineRun::write_file(const std::string& name, const Matrix& m) {
  auto status = writeCSV2Df(path(name), m, ctx_.bus_key);
  if (!status) {
    fail(1, "model file not written: " + status.error().text);
    return false;
  }
  return true;
}

bool EngineRun::setup() {
  // The tables come first because their sizes shape the per-channel and per-group state below. The
  // publisher keeps a reference to tables_, so they must not be rebuilt while it is alive.
  tables_ = build_tables(*ctx_.settings, *ctx_.mode);
  const RunTables& t = tables_;
  Logger::InfoLogOnly.Print("=====START NEW LOG=====");
  Logger::InfoLogOnly.Print("channelDim = " + std::to_string(t.channelDim));
  // An empty text marks a channel that has not had a value yet; build_samples relies on that.
  result_.assign(static_cast<std::size_t>(t.channelDim), "");
  raw_taken_.assign(static_cast<std::size_t>(t.channelDim), std::nullopt);
  Logger::InfoLogOnly.Print("groupPool=" + list_text(t.groupPool) + "\n");
  ctx_.histories->ensure(t);
  for (const auto& row : t.ctable) {
    Logger::InfoLogOnly.Print("ctable:" + list_text(row) + " \n");
  }
  Logger::InfoLogOnly.Print("pooLen_sink" + std::to_string(t.IPpool_sink.size()));
  for (const auto& address : t.IPpool_sink) {
    Logger::InfoLogOnly.Print("Create connection for" + Logger::outside_text(address));
  }
  Logger::InfoLogOnly.Print("IPool_sink: " + Logger::outside_text(list_text(t.IPpool_sink)));
  Logger::InfoLogOnly.Print("Row2Pool_Sink: " + list_text(t.row2pool_sink));

  engine_run::ensure_model_dir(ctx_.mode->model_dir);
  if (auto st = append1DCSV_str(path("channelNames"), t.channelNames); !st) {
    std::string text = engine_run::local_stamp() + " " + st.error().text;
    fail(1, text);
    return false;
  }

  missing_.clear();
  timeStamp_.clear();
  for (const auto& row : t.ctable) {
    missing_.emplace_back(row.size(), false);
    timeStamp_.emplace_back(row.size(), "0");
  }
  // The three flag tables share the shape of ctable and start out false.
  stale_ = left_out_ = missing_;
  groupedData_.assign(t.ctable.size(), {});
  prev_groupedData_.assign(t.ctable.size(), {});
  Logger::InfoLogOnly.Print("groupDim = " + std::to_string(t.groupDim) + " \n");

  // Without a model to execute, the files of earlier runs for these groups are removed, so a run
  // that ends before training is done does not leave them behind as if they were its own.
  if (t.isExecuteModel == 0) {
    for (int gid : t.groupPool) {
      const std::string id = std::to_string(gid);
      deleteFile(path("model_" + id));
      deleteFile(path("P_" + id));
      deleteFile(path("BMat_" + id));
    }
  }
  bus_ = ctx_.make_bus(t);
  warned_missing_.assign(static_cast<std::size_t>(t.channelDim), false);
  warned_kind_.assign(static_cast<std::size_t>(t.channelDim), false);
  dropped_.assign(static_cast<std::size_t>(t.channelDim), Throttle());
  if (t.channelDim == 0) Logger::WarningLogger.Print("no channels configured: the engine is idle");
  // A first take before the loop, without judging freshness, so values the feed already holds are
  // in result_ before the first cycle.
  collect(false);
  stime_ = engine_run::unix_seconds(*ctx_.clock);
  return true;
}

// Takes one reading per channel, refreshes its text in result_ and, when observing, sorts changes
// of freshness into lists for the log. The same time is used for all channels, so their ages are
// judged at one moment. The caller chooses between the oldest waiting message and the latest.
void EngineRun::collect(bool observe, LatestValues::Take take) {
  const auto now = ctx_.clock->steady_now();
  std::vector<std::string> went_stale, came_back, refused;
  for (const auto& names : tables_.keysMget) {
    for (const auto& name : names) {
      // at() throws for an unknown name, so each name in keysMget must also be in nameIndex.
      const auto index = static_cast<std::size_t>(tables_.nameIndex.at(name));
      auto reading = ctx_.feed->take(name, take);
      // A refused raw reading refuses the channel too: with SendRaw its
      // band record carries the raw value.
      std::optional<Reading> raw;
      // Stored even when nothing came, because inference_step looks the raw values up here later
      // in the same cycle.
      if (tables_.sendRaw) raw = raw_taken_[index] = ctx_.raw->take(name, take);
      const bool refusal = (reading && reading->refused) || (raw && raw->refused);
      if (!reading) {
        // Never had a value: stale from the start (no line: the missing
        // value is warned about once where the samples are built).
        if (observe && ctx_.freshness->observe(index, 0, now, refusal) == FeedFreshness::Change::Refused) {
          refused.push_back(name);
        }
        continue;
      }
      // Without a renewal the old text stays, which is how a channel keeps its last value.
      if (reading->renewals > 0) result_[index] = format_f(reading->value);
      if (!reading->number && !warned_kind_[index]) {
        warned_kind_[index] = true;
        Logger::WarningLogger.Print("channel " + Logger::outside_text(name) +
                                    ": the feed value is not a number; the last one is kept");
      }
      if (!observe) continue;
      switch (ctx_.freshness->observe(index, reading->renewals, now, refusal)) {
        case FeedFreshness::Change::WentStale:
          went_stale.push_back(name);
          break;
        case FeedFreshness::Change::Refused:
          refused.push_back(name);
          break;
        case FeedFreshness::Change::CameBack:
          came_back.push_back(name);
          break;
        case FeedFreshness::Change::None:
          break;
      }
    }
    Logger::InfoLogOnly.Print("[mainX] Loaded Data");
  }
  if (!observe) return;
  // Called each observed cycle, also with empty lists.
  for (const auto& line : ctx_.freshness_lines->cycle(went_stale, came_back, now, refused)) {
    Logger::InfoLogger.Print(line);
  }
}

// Turns the texts in result_ into samples, by group in groupedData_ and by channel index in
// channelValues_, and sets the flags for missing and stale channels. A stale channel still gets
// its last value as a sample; the flags tell the later steps to leave it out. Returns false only
// when a text cannot be read as a 32-bit number.
bool EngineRun::build_samples() {
  const RunTables& t = tables_;
  if (counter_ == 0) {
    Logger::InfoLogOnly.Print("groupPool " + list_text(t.groupPool));
    Logger::InfoLogOnly.Print("ctable " + list_text(t.ctable));
    Logger::InfoLogOnly.Print(Logger::outside_text("result " + list_text(result_)));
    for (std::size_t g = 0; g < t.ctable.size(); ++g) {
      groupedData_[g].assign(t.ctable[g].size(), 0.0f);
    }
  } else {
    // Must be copied before the loop below overwrites the samples.
    prev_groupedData_ = groupedData_;
  }
  channelValues_.assign(static_cast<std::size_t>(t.channelDim), 0.0f);
  all_fresh_ = true;
  for (std::size_t g = 0; g < t.ctable.size(); ++g) {
    for (std::size_t m = 0; m < t.ctable[g].size(); ++m) {
      const auto ci = static_cast<std::size_t>(t.ctable[g][m]);
      const std::string& text = result_[ci];
      missing_[g][m] = text.empty();
      stale_[g][m] = ctx_.freshness->left_out(ci);
      left_out_[g][m] = missing_[g][m] || stale_[g][m];
      if (left_out_[g][m]) all_fresh_ = false;
      if (text.empty()) {
        // Never seen in the feed: the channel keeps 0 (or its last sample)
        // and is left out of the messages until a value arrives.
        if (!warned_missing_[ci]) {
          warned_missing_[ci] = true;
          Logger::WarningLogger.Print("channel " + Logger::outside_text(t.channelNames[ci]) +
                                      " has no value yet; it is left out until one arrives");
        }
      } else {
        auto v = parse_f32(text);
        if (!v) {
          if (counter_ == 0) Logger::ErrorLogger.Print(std::to_string(ci) + " " + v.error().text);
          fail(1, "channel " + Logger::outside_text(t.channelNames[ci]) + ": value " +
                      Logger::outside_text(text) + " cannot be used: " + v.error().text);
          return false;
        }
        groupedData_[g][m] = v.value();
      }
      channelValues_[ci] = groupedData_[g][m];
    }
  }
  // The first cycle has no predecessor, so it serves as its own and the difference between the two
  // is zero.
  if (counter_ == 0) prev_groupedData_ = groupedData_;
  return true;
}

// Feeds one period to the trainer and, on the last one, solves, writes the model files and sets
// trained_, which makes run end. While any channel is missing or stale it only sends the
// heartbeat, so the engine still shows life during the wait.
bool EngineRun::training_step(std::int64_t nano_ts) {
  const RunTables& t = tables_;
  bus_->heartbeat(nano_ts);
  // A period counts only with a fresh reading of every channel: no model
  // is made from frozen values.
  if (!all_fresh_) {
    if (!waiting_) {
      waiting_ = true;
      Logger::InfoLogger.Print("training waits for a fresh reading of every channel (" + std::to_string(period_) +
                               " of " + std::to_string(static_cast<long long>(t.tDim) + 1) +
                               " training periods done)");
    }
    return true;
  }
  if (waiting_) {
    waiting_ = false;
    Logger::InfoLogger.Print("training goes on");
  }
  // Counts the periods used for training, unlike counter_, which also moves on while training
  // waits.
  const int counter = period_++;
  if (counter == 0) {
    Logger::InfoLogger.Print("START TRAINING MODELS:  ");
    trainer_ = std::make_unique<Trainer>(t);
    // Kept apart from prev_groupedData_ because that one is replaced in waiting cycles too; the
    // trainer is to see the last period that counted.
    train_prev_ = groupedData_;
  }
  trainer_->step(counter, channelValues_, groupedData_, train_prev_);
  train_prev_ = groupedData_;
  for (std::size_t c = 0; c < trainer_->dropped().size(); ++c) {
    if (trainer_->dropped()[c] && dropped_[c].note()) {
      Logger::WarningLogger.Print("channel " + Logger::outside_text(t.channelNames[c]) +
                                  ": a reading would make the training statistics not finite; it is left out "
                                  "of them (" + std::to_string(dropped_[c].count()) + " so far)");
    }
  }
  // Periods run from 0 to tDim, both included: with tDim = 100 the solve comes after 101 steps.
  if (counter != t.tDim) {
    // A dot for each period that counts: none while training waits.
    *ctx_.console << "." << std::flush;
    return true;
  }

  ctx_.flags->enoughData.store(true);
  SolvePause pause;
  if (ctx_.mode->solve_pauses) pause.sleeper = ctx_.sleeper;
  TrainingResult r = trainer_->solve(pause);
  // Checked before the first file is written, so a bad result leaves no partial set of model
  // files.
  if (auto where = first_non_finite(r, t)) {
    fail(1, "training produced a value that is not finite for " + Logger::outside_text(*where) +
                "; no model is written");
    return false;
  }
  if (t.isBuildModel == 2 && !write_file("bound_limit", r.bound_limit)) return false;
  // The P files of the whole set are written before any model file. A failed write ends the run at
  // once, and files already written stay.
  for (std::size_t g = 0; g < r.groups.size(); ++g) {
    if (!write_file("P_" + std::to_string(t.groupPool[g]), r.groups[g].P)) return false;
  }
  for (std::size_t g = 0; g < r.groups.size(); ++g) {
    const GroupModel& gm = r.groups[g];
    const std::string id = std::to_string(t.groupPool[g]);
    if (!gm.singular) {
      Logger::InfoLogOnly.Print("possible co-linear features");
    } else {
      Logger::InfoLogger.Print("met singular matrix; the Det =" + format_e(gm.det));
      // An extra file for a singular group; its model_ and BMat_ files are written below all the
      // same.
      if (!write_file("Smodel_singular_" + id, gm.Smodel_singular)) return false;
    }
    if (!write_file("model_" + id, gm.model) || !write_file("BMat_" + id, gm.BMat)) return false;
  }
  *ctx_.console << "\n";
  Logger::InfoLogger.Print("finished building the predefined model");
  // Sent only after the last model file is written, so a listener that reacts to it finds the full
  // set. The payload is the time at which this cycle began.
  bus_->publish_end(narrow_heartbeat(nano_ts));
  trained_ = true;
  return true;
}

// Loads what it needs on first use, then per cycle computes the bands, publishes them, sends the
// time stamps and updates the statistics. The first cycle only starts the inferencer and publishes
// nothing.
bool EngineRun::inference_step(std::int64_t nano_ts) {
  const RunTables& t = tables_;
  Matrix limits;
  if (t.isExecuteModel == 2) {
    // Read anew in each cycle, so a changed file takes effect without a restart, and one that
    // cannot be read ends the run. It must have one row per channel and two columns.
    auto read = read_matrix_file(path("bound_limit"), ctx_.bus_key, t.channelDim, 2);
    if (!read) {
      fail(2, read.error().text);
      return false;
    }
    limits = std::move(read.value());
  }
  if (!inferencer_) {
    std::vector<Matrix> models;
    for (std::size_t g = 0; g < t.groupPool.size(); ++g) {
      const std::string file = path("model_" + std::to_string(t.groupPool[g]));
      // The expected shape goes along, sf(g) rows by one column per member, so a file made for
      // other tables can be refused here.
      auto model = read_matrix_file(file, ctx_.bus_key, static_cast<long>(t.sf(g)),
                                    static_cast<long>(t.ctable[g].size()));
      if (!model) {
        fail(2, model.error().text);
        return false;
      }
      models.push_back(std::move(model.value()));
      Logger::InfoLogOnly.Print(file + " is loaded correctly");
    }
    inferencer_ = std::make_unique<Inferencer>(t, std::move(models));
    publisher_ = std::make_unique<BandPublisher>(t, *ctx_.histories);
  }
  if (counter_ == 0) {
    Logger::InfoLogger.Print("quorVex network START: ");
    inferencer_->start(groupedData_);
    return true;
  }
  // The limits live only for this step, so the pointer is meant for this call alone. Stale
  // channels are passed here and to update, while publish gets left_out_, which also covers
  // channels without a value.
  inferencer_->bands(counter_, groupedData_, prev_groupedData_,
                     t.isExecuteModel == 2 ? &limits : nullptr, &stale_);
  auto pubs = publisher_->publish(
      inferencer_->upper(), groupedData_, inferencer_->lower(), left_out_,
      [this](const std::string& name) -> std::optional<float> {
        const auto at = tables_.nameIndex.find(name);
        if (at == tables_.nameIndex.end()) return std::nullopt;
        const auto& v = raw_taken_[static_cast<std::size_t>(at->second)];
        // No reading, a value that is not a number, or one never renewed all count as no raw
        // value, and the publisher then leaves the channel out of the raw message.
        if (!v || !v->number || v->renewals == 0) return std::nullopt;
        return static_cast<float>(v->value);
      });
  bus_->publish_all(pubs);
  bus_->heartbeat(nano_ts);
  std::vector<std::vector<std::pair<std::string, double>>> pairs(t.IPpool_sink.size());
  for (std::size_t g = 0; g < t.ctable.size(); ++g) {
    for (std::size_t m = 0; m < t.ctable[g].size(); ++m) {
      // A text that does not read as a number counts as 0.
      const double v = Support::parse_f64(timeStamp_[g][m]).value_or(0);
      pairs[static_cast<std::size_t>(t.grouped_sink_pool[g][m])].emplace_back(
          t.grouped_channelName[g][m] + "_TimeStamp", v);
      // Stored after the old stamp was queued, so each message carries the stamp saved one
      // publishing cycle earlier: the first sends 0, the second sends the time at which cycle 0
      // ended.
      timeStamp_[g][m] = stime_;
    }
  }
  for (std::size_t p = 0; p < pairs.size(); ++p) bus_->mset(p, pairs[p]);
  // Comes after publish, so with SendRaw on it sees the 0.001 that publish put in place of an
  // exact 0.
  inferencer_->update(groupedData_, &stale_);
  for (std::size_t g = 0; g < t.ctable.size(); ++g) {
    for (std::size_t m = 0; m < t.ctable[g].size(); ++m) {
      const auto ci = static_cast<std::size_t>(t.ctable[g][m]);
      if (inferencer_->dropped()[g][m] && dropped_[ci].note()) {
        Logger::WarningLogger.Print("channel " + Logger::outside_text(t.channelNames[ci]) +
                                    ": its statistics would not be finite after this reading; the update is "
                                    "left out (" + std::to_string(dropped_[ci].count()) + " so far)");
      }
    }
  }
  return true;
}

// Sets up once and then cycles until one of the returns is reached. Building a model takes
// precedence over executing one; with neither asked for, a cycle still collects, builds samples
// and obeys the control key.
RunEnd EngineRun::run(std::stop_token stop) {
  if (!setup()) return RunEnd::Fatal;
  const auto period = std::chrono::milliseconds(tables_.samplingTimeX);
  // After a stop of the engine, the feed messages that waited are taken
  // one a cycle (LateCycles.h).
  LateCycles late_cycles(period);
  const auto waiting = [this] {
    // The longer of the two queues counts, as each cycle takes from both feeds; the raw one
    // matters only with SendRaw.
    return std::max(ctx_.feed->waiting(), tables_.sendRaw ? ctx_.raw->waiting() : std::size_t{0});
  };
  for (counter_ = 0;; ++counter_) {
    // Taken before any work, so that the time the cycle uses comes off its sleep.
    const auto startTime = ctx_.clock->steady_now();
    const LateCycles::Start begun = late_cycles.begin(startTime, waiting);
    if (begun.behind) {
      Logger::InfoLogOnly.Print("the cycle comes " + std::to_string(begun.late) +
                                " feed periods late after cycles slower than the feed: it takes the latest readings, "
                                "as the next late ones do until the cycles keep up");
    } else if (begun.late > 0) {
      Logger::InfoLogOnly.Print("the cycle comes " + std::to_string(begun.late) +
                                " feed periods late: the feed messages that waited are taken one a cycle");
    }
    if (begun.found > 1) Logger::InfoLogOnly.Print(std::to_string(begun.found) + " feed messages waited: one a cycle");
    if (begun.fell_behind > 0) {
      Logger::InfoLogOnly.Print("the cycles fall further behind the feed (" + std::to_string(begun.fell_behind) +
                                " feed messages wait): the latest readings are taken");
    }
    const auto take = begun.take_oldest ? LatestValues::Take::Oldest : LatestValues::Take::Latest;
    const std::int64_t nano_ts = engine_run::unix_nanos(*ctx_.clock);
    collect(true, take);
    if (!build_samples()) return RunEnd::Fatal;
    if (tables_.isBuildModel != 0) {
      if (!training_step(nano_ts)) return RunEnd::Fatal;
      // Returns before the control key is read, so a reset waiting there is left for whoever reads
      // it next.
      if (trained_) return RunEnd::Trained;
    } else if (tables_.isExecuteModel != 0) {
      if (!inference_step(nano_ts)) return RunEnd::Fatal;
    }
    stime_ = engine_run::unix_seconds(*ctx_.clock);
    Control control = control_of(bus_->read_reset());
    if (control == Control::Reset) {
      // Clears the request first; otherwise the next run would read the same "1" and end again.
      bus_->write_reset("0");
      Logger::InfoLogger.Print(engine_run::kResetLine);
      return RunEnd::Reset;
    }
    if (control == Control::Pause) late_cycles.forget();
    // Asks again once per period. A "1" that ends the pause is not handled here: the key still
    // holds it, so the read at the end of the next cycle acts on it.
    while (control == Control::Pause) {
      *ctx_.console << "PAUSE......" << std::flush;
      if (!ctx_.sleeper->sleep_for(period, stop)) return RunEnd::Stopped;
      control = control_of(bus_->read_reset());
    }
    // With a period of 1000 ms and 300 ms of work the sleep is 700 ms. Time spent in a pause
    // counts as elapsed, so usually no sleep follows one.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx_.clock->steady_now() - startTime);
    const bool pause = late_cycles.may_pause() && period - elapsed > std::chrono::milliseconds(0);
    if (pause && !ctx_.sleeper->sleep_for(period - elapsed, stop)) return RunEnd::Stopped;
    late_cycles.end(pause);
    // Needed for cycles that do not sleep, which would otherwise never notice the stop request.
    if (stop.stop_requested()) return RunEnd::Stopped;
    Logger::InfoLogOnly.Print("[mainX] finished processing data");
  }
}

}  // namespace Cognira
