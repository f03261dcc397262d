#pragma once
// The analytics cycle: restores the running state from Redis, then turns
// every band message (after the start-up delay) into each group's health
// score, days to maintenance, remaining life and duty rate, fills the
// group records and publishes them once on Analytics.
//
// A band message carries only the groups and channels whose feed is fresh.
// A group it leaves out publishes no record for that message and its state
// (load, score, days, remaining life) stays where it was; a group it carries
// is judged on the channels it carries. A band that the shared rule of the
// band messages holds back (an engine run's warm-up, a channel's return:
// Configuration_Core/BandHolds.h) counts as left out: neither in the
// out-of-band count nor in the channel count. Every message goes through
// the rule, those of the start-up delay too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "BandCount.h"
#include "Configuration_Core/BandHolds.h"
#include "DutyRate.h"
#include "HealthModel.h"
#include "Logging_Core/Throttle.h"
#include "Router.h"
#include "SafeRedis_Core/RedisClient.h"
#include "Support_Core/Clock.h"
#include "rootcause/output/AnalyticsOutput.h"

namespace Analyra {

inline constexpr const char* kBandChannel = "Cognira_Output";
inline constexpr const char* kAnalyticsChannel = "Analytics";
// Group keys of band messages that match no health group are each named in
// the log up to this many; one more line says that further ones go unnamed.
inline constexpr std::size_t kMaxNamedUnknownGroups = 8;
// The pause after a failed receive of band messages.
inline constexpr std::chrono::seconds kReceiveRetry{1};

struct CycleSettings {
  std::vector<GroupParams> groups;     // Health_groups order, each with >= 1 channel
  std::vector<CountChannel> channels;  // configuration order
  Router router;
  std::int32_t HealthScoreDelay = 0;
  std::int32_t SplitCounter = 0;
  std::int32_t AiFeedRate = 0;
  // The bands held back from the count (the shared rule of the band
  // messages; all 0: every band counts).
  Configuration::BandHoldSettings holds{};
  bool tessary = false;
  bool security = false;
  bool do_RootCause = false;
  int print_threshold = 0;
  std::string autotuner;  // a plain name (checked at start)
  std::string root;       // agent root, empty or ending in "/"
};

class AnalyticsCycle {
 public:
  // `r`: the main bus client (state and duty-rate keys, Normara bounds);
  // `publisher`: the client Analytics goes out on. `output` holds one
  // record per group, shared with the root-cause workers.
  AnalyticsCycle(CycleSettings settings, SafeRedis::RedisClient r, SafeRedis::RedisClient publisher,
                 OutputList& output, Support::Clock& clock, std::ostream* console = nullptr);

  // Builds the tables and restores H, D, RL, the reset keys and the start
  // times (initialize). In Tessary mode the exporter headers come first.
  // A stored H outside [0, 1], or a D or RL that is not a number within
  // single precision (D not negative), is refused with a warning and
  // starts as an unparsable one does (0); a missing D or RL starts at the
  // group's DTNM or nominal life, a missing H at 0.
  void initialize();

  // One received band message. Runs the delay test and, once past it, the
  // cycle. A message that cannot be read, or that carries no configured
  // group, runs no cycle and publishes nothing. An error means the program
  // cannot go on (an exporter table that cannot be opened).
  Support::Status on_message(const std::string& payload);

  // The nominal-behaviour bounds, set by the poller (security mode).
  void set_normara(const NormaraBounds& bounds);

  // State after the last cycle (tests).
  const std::vector<double>& H() const { return H_; }
  const std::vector<double>& D() const { return D_; }
  const std::vector<double>& RL() const { return RL_; }
  const std::vector<LoadState>& load() const { return load_; }
  // The payload last published (empty when none).
  const std::string& last_payload() const { return last_payload_; }

 private:
  Support::Status cycle(Support::Result<BandMessage> decoded);
  // Decodes a band message and leaves out the bands held back.
  Support::Result<BandMessage> take_bands(const std::string& payload);
  void report(const BandMessage& msg);
  std::int64_t now_seconds() const;
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value) const;

  CycleSettings s_;
  SafeRedis::RedisClient r_;
  SafeRedis::RedisClient publisher_;
  OutputList& output_;
  Support::Clock& clock_;
  std::ostream* console_;
  DutyRate duty_;
  std::mt19937 rng_;

  std::vector<LoadState> load_;
  std::vector<double> H_, D_, RL_, preH_;
  std::int64_t start_time_ = 0;
  std::int64_t RL_Start_Time_ = 0;
  // 64-bit: a count of messages never wraps.
  std::int64_t delay_counter_ = 0;
  std::int64_t cycleCounter_ = 0;
  BandLayout layout_;
  std::set<std::string> named_unknown_;  // at most kMaxNamedUnknownGroups
  bool unknown_summary_logged_ = false;
  Logger::WarningThrottle bad_message_warning_;
  Logger::WarningThrottle bad_band_warning_;
  Configuration::BandHolds holds_;
  std::vector<Configuration::BandEntry> view_;
  Logger::WarningThrottle released_warning_{std::chrono::seconds(20)};
  std::string last_payload_;

  mutable std::mutex normara_mutex_;  // guards normara_
  NormaraBounds normara_;
};

// updateNormara: every second reads Normara_U, Normara_R, Normara_L with one
// MGET through the wrapper and hands them to `cycle`. A failed read, or a
// value that is not a number, writes an "Error" line to the dated log and
// retries after 5 s, keeping the last triple. Returns once `stop` is
// requested.
void updateNormara(const SafeRedis::RedisClient& r, AnalyticsCycle& cycle, Support::Clock& clock,
                   Support::Sleeper& sleeper, const std::string& root, std::stop_token stop);

// The analytics task's intake: every band message received on `sub` goes
// to `cycle`. A failed receive runs no cycle: it pauses kReceiveRetry on
// `sleeper`, and the next receive reconnects and subscribes again (the first
// failure of a stretch is logged, and the return once messages come again).
// Returns once `stop` is requested, or with the cycle's error.
Support::Status run_band_intake(SafeRedis::Subscription sub, AnalyticsCycle& cycle, Support::Sleeper& sleeper,
                                std::stop_token stop);

}  // namespace Analyra
