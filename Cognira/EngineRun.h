#pragma once
// One run of the engine (mainX): the set-up of its tables and files, then
// the cycle loop: collect the latest values, build the samples, the
// training or the inference step, the control key, the pacing.
//
// A run ends when the control key reads "1" (Reset: the caller starts a new
// run), when a training run has stored its models (Trained), when asked to
// stop (Stopped), or on a fault the engine cannot go on from (Fatal, with
// fatal_text() and fatal_status(): the caller logs it and ends the process).
//
// A channel the feed no longer renews (stale, Freshness.h), or whose latest
// reading the intake refused in either feed, is left out of the band
// messages and its inference state is held (the lines that say so are
// grouped and bounded, FreshnessLines.h); a training period counts only
// when every channel has a fresh reading, so training waits while the feed
// is stale or refused.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "BandPublisher.h"
#include "EngineBus.h"
#include "Freshness.h"
#include "FreshnessLines.h"
#include "Inference.h"
#include "Intake.h"
#include "Settings.h"
#include "Support_Core/Clock.h"
#include "Tables.h"
#include "Throttle.h"
#include "Training.h"

namespace Cognira {

// What a run works with; everything outlives the run.
struct EngineContext {
  const Settings* settings = nullptr;
  const RunMode* mode = nullptr;
  LatestValues* feed = nullptr;  // dataSyncMap
  LatestValues* raw = nullptr;   // dataSyncMapRaw ("<name>_raw")
  IntakeFlags* flags = nullptr;
  ScaleHistories* histories = nullptr;  // process-wide
  FeedFreshness* freshness = nullptr;   // process-wide
  FreshnessLines* freshness_lines = nullptr;  // process-wide: its stale and back lines
  // Makes the run's bus for its tables (local address and output pools).
  std::function<std::unique_ptr<EngineBus>(const RunTables&)> make_bus;
  Support::Clock* clock = nullptr;
  Support::Sleeper* sleeper = nullptr;  // pacing, pauses and the solve's 10 µs
  std::string bus_key;                  // keys the model files
  std::ostream* console = nullptr;      // "." per training period that counts, "PAUSE......"
};

enum class RunEnd { Reset, Trained, Stopped, Fatal };

class EngineRun {
 public:
  explicit EngineRun(EngineContext context);
  RunEnd run(std::stop_token stop = {});

  const std::string& fatal_text() const { return fatal_text_; }
  int fatal_status() const { return fatal_status_; }
  // The cycle counter of the last cycle begun (tests).
  int counter() const { return counter_; }
  // The training periods counted so far (tests).
  int training_periods() const { return period_; }
  const RunTables& tables() const { return tables_; }

 private:
  bool setup();
  // `observe`: this is a cycle's read, which also notes the feed's renewals.
  // `take`: the latest readings, or the oldest that waited (a late cycle's
  // catch-up).
  void collect(bool observe, LatestValues::Take take = LatestValues::Take::Latest);
  bool build_samples();
  // Returns false on a fatal fault; sets trained_ when the models are stored.
  bool training_step(std::int64_t nano_ts);
  bool inference_step(std::int64_t nano_ts);
  bool write_file(const std::string& name, const Matrix& m);
  RunEnd fail(int status, std::string text);
  std::string path(const std::string& name) const { return ctx_.mode->model_dir + name; }

  EngineContext ctx_;
  RunTables tables_;
  std::unique_ptr<EngineBus> bus_;
  std::vector<std::string> result_;
  // Per channel: the raw reading the cycle took (SendRaw), which its band
  // record carries; a catch-up cycle's is not the latest.
  std::vector<std::optional<Reading>> raw_taken_;
  std::vector<Vector> groupedData_, prev_groupedData_;
  Vector channelValues_;
  std::vector<std::vector<bool>> missing_, stale_, left_out_;
  bool all_fresh_ = false;
  std::vector<bool> warned_missing_, warned_kind_;
  std::vector<Throttle> dropped_;  // per channel: updates left out as not finite
  std::vector<std::vector<std::string>> timeStamp_;
  std::string stime_;
  int counter_ = 0;
  int period_ = 0;  // training periods counted
  std::vector<Vector> train_prev_;  // the sample of the last training period
  bool waiting_ = false;
  bool trained_ = false;
  std::unique_ptr<Trainer> trainer_;
  std::unique_ptr<Inferencer> inferencer_;
  std::unique_ptr<BandPublisher> publisher_;
  std::string fatal_text_;
  int fatal_status_ = 0;
};

}  // namespace Cognira
