#pragma once
// The per-message pipeline of feature shaping: decode, completeness test,
// recording, windows, feature steps, cycle test, publication. It owns all
// per-channel and per-group state and runs strictly one message at a time
// on the subscriber task; where the messages go is behind Outbox, so the
// whole pass can be exercised without a bus.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ChannelWindows.h"
#include "CycleDetector.h"
#include "FeatureSteps.h"
#include "FeedBuilder.h"
#include "FeedGaps.h"
#include "InputRecorder.h"
#include "Logging_Core/Throttle.h"
#include "SensorMessage.h"
#include "Settings.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Featrix {

// Pause after the one-time start announcement, before the first feeds.
inline constexpr std::chrono::seconds kStartPause{5};

// Where the pipeline's messages go.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Through the bus wrapper (enciphered unless in pass-through mode).
  virtual void publish(const std::string& channel, const std::string& payload) = 0;
  // "start" on Tessary_Start, plain.
  virtual void announce_start() = 0;
  // SET Featrix_Nano_TS, plain, no expiry.
  virtual void stamp(const std::string& value) = 0;
  // What goes out before a feed, in this order: the stamp, the raw feed on
  // featrix_data_feed_raw (when given) and the feed on featrix_data_feed
  // (when given). Here one call each; the bus sends them in one round trip.
  virtual void send_feed(const std::string& stamp_value, const std::string* raw,
                         const std::string* feed);
};

struct PipelineContext {
  Outbox& outbox;
  const Support::Clock& clock;
  Support::Sleeper& sleeper;
  NoiseSource& noise;
  std::ostream& console;
};

// How one message went.
enum class MessageOutcome {
  Processed,   // published; the caller now waits for the heartbeat
  Incomplete,  // skipped: a needed key was missing
};

class Pipeline {
 public:
  // Builds every table from `settings`; fails when a channel cannot be sized.
  static Support::Result<std::unique_ptr<Pipeline>> create(Settings settings, PipelineContext ctx);

  // Runs one payload through the pipeline. An error means the input record
  // could not be written: the program must stop.
  Support::Result<MessageOutcome> process(std::string_view payload);

  const ChannelTables& tables() const { return tables_; }
  const std::vector<rootCauseData>& cycles() const { return cycles_; }
  const Settings& settings() const { return settings_; }

 private:
  Pipeline(Settings settings, PipelineContext ctx, ChannelTables tables);

  void feature_engineer_slice();
  void updateDS3slice();
  void rootCause();
  void redis_pubsub(const FeedFrame& feed);
  void note_outcome(const std::string& name, bool raw, PassOutcome outcome);
  // Log and console lines of the message being processed, written in their
  // order once its feed has left (or the pass ends early): formatting them,
  // the per-channel records above all, is most of a pass, and the engine
  // should not wait for it.
  void later(std::function<void()> write) { pending_.push_back(std::move(write)); }
  void write_pending();

  Settings settings_;
  PipelineContext ctx_;
  ChannelTables tables_;
  std::vector<rootCauseData> cycles_;
  std::set<std::string> expected_;
  FeedGapReport gap_report_;
  InputRecorder recorder_;
  bool START_AI = false;
  bool any_rc_ = false;
  // Channels that published nothing on their latest pass, per path, with
  // the number of passes since they fell silent. Each episode is logged
  // where it begins and where it ends.
  std::map<std::string, std::uint64_t> silent_feature_;
  std::map<std::string, std::uint64_t> silent_raw_;
  std::vector<std::function<void()>> pending_;
  // The text of each channel's record line windows, for the next line (a
  // map: its entries stay where they are while the lines wait).
  std::map<std::string, RecordTextMemo> record_memos_;
  // Readings refused for their value, warned about at most once a minute.
  Logger::WarningThrottle dropped_;
};

}  // namespace Featrix
