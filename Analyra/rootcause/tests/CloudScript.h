#pragma once
// The cloud side of the synchronisation tests: list replies played in
// order and posts recorded and answered as scripted, with the types in the
// engine's form (IDs local to the group, tables as JSON arrays).

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rootcause/CloudClient.h"
#include "rootcause/fileIO/PacketValues.h"

namespace EngineTest {

namespace fileIO = Analyra::fileIO;

// A cloud type of `channels` rows of `length` values `level`, stats
// [1, 0.5] per channel, as a listing brings it (CloudVerified "1").
inline fileIO::Packet cloudType(int id, int count, float level, int length = 5, int channels = 1,
                                const std::string& name = "", const std::string& steps = "") {
  nlohmann::json sig = nlohmann::json::array(), stats = nlohmann::json::array();
  for (int c = 0; c < channels; ++c) {
    sig.push_back(std::vector<float>(static_cast<std::size_t>(length), level));
    stats.push_back(std::vector<float>{1.0f, 0.5f});
  }
  return {{"ID", std::to_string(id)},
          {"FriendlyName", name.empty() ? "Cloud " + std::to_string(id) : name},
          {"TroubleshootingSteps", steps},
          {"WaveCount", std::to_string(count)},
          {"CloudVerified", "1"},
          {"isignored", "0"},
          {"statsCoeff", "1.0"},
          {"Signature", sig},
          {"Stats", stats}};
}

class CloudScript final : public Analyra::rootcause::CloudClient {
 public:
  // The next listing brings `types`; `ptid` is its root-id table (cloud
  // ID text -> root id), which also names records the client left out.
  void list(fileIO::PacketList types, std::map<std::string, std::string> ptid = {}) {
    std::lock_guard lock(mu_);
    Analyra::rootcause::CloudListing l;
    l.ok = true;
    l.hashID = "hash-" + std::to_string(replies_.size() + 1);
    l.packets = std::move(types);
    l.ptid = std::move(ptid);
    replies_.push_back(std::move(l));
  }
  // The next listing gets no reply.
  void noReply() {
    std::lock_guard lock(mu_);
    replies_.emplace_back();
  }
  // The next post is answered `status` (2xx: success); the service takes
  // `took` (the group's IDs; by default the posted ones), as a re-send
  // after a refusal takes the types it merged into cloud types.
  void answerPost(int status, std::optional<std::vector<int64_t>> took = std::nullopt) {
    std::lock_guard lock(mu_);
    postStatus_.push_back({status, std::move(took)});
  }

  std::vector<fileIO::PacketList> posted() const {
    std::lock_guard lock(mu_);
    return posted_;
  }
  std::vector<std::string> postHashes() const {
    std::lock_guard lock(mu_);
    return hashes_;
  }
  int listings() const {
    std::lock_guard lock(mu_);
    return listings_;
  }

  void SetProfileKey(const std::string&) override {}
  std::string GetAccessToken(std::stop_token) override { return {}; }
  // Plays the next scripted reply; past the script, no reply.
  Analyra::rootcause::CloudListing GetAllRC(const std::string&, std::stop_token) override {
    std::lock_guard lock(mu_);
    ++listings_;
    if (replies_.empty()) return {};
    auto l = std::move(replies_.front());
    replies_.pop_front();
    return l;
  }
  Analyra::rootcause::PostOutcome PostRC(const fileIO::PacketList& packets, const std::string& hashID,
                                         const std::string&, std::stop_token) override {
    std::lock_guard lock(mu_);
    posted_.push_back(packets);
    hashes_.push_back(hashID);
    Answer answer;
    if (!postStatus_.empty()) {
      answer = postStatus_.front();
      postStatus_.pop_front();
    }
    Analyra::rootcause::PostOutcome outcome;
    outcome.ok = answer.status >= 200 && answer.status < 300;
    if (!outcome.ok) return outcome;
    if (answer.took) {
      outcome.sentIDs = *answer.took;
    } else {
      for (const auto& p : packets) outcome.sentIDs.push_back(fileIO::InterToInt(fileIO::packetValue(p, "ID")));
    }
    return outcome;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Analyra::rootcause::CloudListing> replies_;
  struct Answer {
    int status = 200;
    std::optional<std::vector<int64_t>> took;
  };
  std::deque<Answer> postStatus_;
  std::vector<fileIO::PacketList> posted_;
  std::vector<std::string> hashes_;
  int listings_ = 0;
};

}  // namespace EngineTest
