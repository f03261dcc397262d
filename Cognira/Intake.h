#pragma once
// The channel intake: the latest value of every key of the two feeds, kept
// in tables that the subscriber tasks write and the runs read, and the
// message counting of the start (the first InitialPeriodSecs feature
// messages are dropped).

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace Cognira {

// A feed payload beyond this is not a feature message; it is dropped.
inline constexpr std::size_t kMaxFeedPayloadBytes = 1024u * 1024u;
// Keys are never removed: new names beyond this many are not stored.
inline constexpr std::size_t kMaxFeedKeys = 4096;

// One concurrent table name -> JSON value. Each store and each look-up is
// atomic; values are copied out under the lock.
class LatestValues {
 public:
  // Decodes `payload` as a JSON object and stores every member under its
  // name followed by `suffix`. False (nothing stored) when it is not an
  // object. Members with new names beyond kMaxFeedKeys are skipped.
  bool store_object(const std::string& payload, const std::string& suffix = "");
  std::optional<nlohmann::json> load(const std::string& name) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, nlohmann::json> values_;
};

// The flags that the tasks of the engine share.
struct IntakeFlags {
  std::atomic<bool> haveData{false};
  std::atomic<bool> waitComplete{false};
  std::atomic<bool> enoughData{false};
};

// The feature feed's start rule, fed one payload at a time by its task.
class FeatureIntake {
 public:
  // A negative count is taken as 0.
  FeatureIntake(int initial_period, LatestValues& values, IntakeFlags& flags);
  // One received payload (nothing for a failed receive, which still counts
  // during the initial period).
  void on_payload(const std::optional<std::string>& payload);

 private:
  int initial_period_;
  int counter_ = 0;
  LatestValues& values_;
  IntakeFlags& flags_;
};

}  // namespace Cognira
