#include "Intake.h"

#include "Logging_Core/Logger.h"

namespace Cognira {

bool LatestValues::store_object(const std::string& payload, const std::string& suffix) {
  if (payload.size() > kMaxFeedPayloadBytes) return false;
  // The parser of outside bytes throws on malformed text: caught here.
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::size_t refused = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, value] : doc.items()) {
      std::string key = name + suffix;
      auto it = values_.find(key);
      if (it != values_.end()) {
        it->second = std::move(value);
      } else if (values_.size() < kMaxFeedKeys) {
        values_.emplace(std::move(key), std::move(value));
      } else {
        ++refused;
      }
    }
  }
  if (refused > 0) {
    Logger::WarningLogOnly.Print("feed names beyond " + std::to_string(kMaxFeedKeys) +
                                 " are not kept: " + std::to_string(refused) + " skipped");
  }
  return true;
}

std::optional<nlohmann::json> LatestValues::load(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::size_t LatestValues::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

FeatureIntake::FeatureIntake(int initial_period, LatestValues& values, IntakeFlags& flags)
    : initial_period_(initial_period < 0 ? 0 : initial_period), values_(values), flags_(flags) {}

void FeatureIntake::on_payload(const std::optional<std::string>& payload) {
  if (counter_ < initial_period_) {
    ++counter_;
    return;
  }
  flags_.waitComplete.store(true);
  if (payload && values_.store_object(*payload)) flags_.haveData.store(true);
}

}  // namespace Cognira
