/*
 * Turns feed payloads into one slot per configured channel, which cycles read later. store_object
 * has read_message parse a payload into a local list of Pending entries, then applies the list
 * under mutex_, so a message that fails halfway changes no slot. load copies a slot's reading,
 * while take also uses up the queue of accepted numbers. Each of these calls locks for one
 * channel, so two calls in a row can fall on either side of a message. FeatureIntake counts off
 * the first payloads before it passes later ones on and raises the shared flags.
 */
#include "Intake.h"

#include <algorithm>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/JsonRead.h"
#include "Support_Core/NumberText.h"

namespace Cognira {

namespace intake {
namespace {

using nljson = nlohmann::json;

// What one message says about one configured name.
struct Pending {
  // None means that the message did not hold the name, and its slot then stays as it is.
  enum class Kind { None, Number, NotANumber, Refused };
  Kind kind = Kind::None;
  // For Refused the value serves the log line only; it does not reach the slot.
  double value = 0;
};

// The events of one feed message: the members of the top-level object whose
// names are configured are noted in `pending` (by the name's position);
// everything else is passed over. Parsing stops at the first container past
// the depth bound, and at once when the message is not an object.
class FeedEvents final : public nlohmann::json_sax<nljson> {
 public:
  FeedEvents(const std::unordered_map<std::string, std::size_t>& index, std::vector<Pending>& pending)
      : index_(index), pending_(pending) {}

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  // The note comes before open() raises depth_, because note() acts at depth 1 only.
  bool start_object(std::size_t) override {
    if (depth_ == 1) note({Pending::Kind::NotANumber, 0});
    return open();
  }
  // member_ stays set while a nested value is read. With a and b both configured, {"a":{"b":5}}
  // marks a as NotANumber and leaves b at None, since the inner key and number come at depth 2.
  bool key(string_t& name) override {
    if (depth_ == 1) {
      auto it = index_.find(name);
      member_ = it == index_.end() ? kNone : it->second;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return not_object();
    if (depth_ == 1) note({Pending::Kind::NotANumber, 0});
    return open();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    position_ = position;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool not_an_object() const { return not_object_; }
  std::size_t position() const { return position_; }
  int error_id() const { return error_id_; }

 private:
  // The largest size_t, which cannot be a position in the list.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool not_object() {
    not_object_ = true;
    return false;
  }
  // A refused number still returns true, so one bad channel does not stop the reading of the
  // others.
  bool number(double v) {
    if (depth_ == 0) return not_object();
    // Only a finite value within the reading bound can be a reading.
    if (std::isfinite(v) && std::fabs(v) <= kMaxReading) {
      note({Pending::Kind::Number, v});
    } else {
      note({Pending::Kind::Refused, v});
    }
    return true;
  }
  bool other() {
    if (depth_ == 0) return not_object();
    note({Pending::Kind::NotANumber, 0});
    return true;
  }
  // Overwrites what an earlier member of the same name left: {"a":1,"a":null} ends as NotANumber.
  void note(Pending p) {
    if (depth_ == 1 && member_ != kNone) pending_[member_] = p;
  }
  // Counts first and tests after, so exactly kMaxJsonDepth open containers pass and the next one
  // ends the parse.
  bool open() {
    if (++depth_ > Support::kMaxJsonDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const std::unordered_map<std::string, std::size_t>& index_;
  std::vector<Pending>& pending_;
  std::size_t depth_ = 0;
  std::size_t member_ = kNone;
  bool too_deep_ = false;
  bool not_object_ = false;
  std::size_t position_ = 0;
  int error_id_ = 0;
};

// On an error `pending` may already hold members read before the fault, so the caller must not
// apply it.
Support::Status read_message(std::string_view payload, const std::unordered_map<std::string, std::size_t>& index,
                             std::vector<Pending>& pending) {
  if (payload.size() > kMaxFeedPayloadBytes) {
    return Support::Error::failure("larger than " + std::to_string(kMaxFeedPayloadBytes) + " bytes");
  }
  if (payload.empty()) return Support::Error::failure("empty, not JSON");
  FeedEvents events(index, pending);
  bool ok = false;
  try {
    ok = nljson::sax_parse(payload.begin(), payload.end(), &events, nljson::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;  // the parser reports through parse_error; this is only a safety net
  }
  if (ok) return {};
  // The handler's own stops are tested first: returning false from an event ends the parse without
  // a parse_error call, so position and id would still be 0.
  if (events.too_deep()) {
    return Support::Error::failure("JSON nested deeper than " + std::to_string(Support::kMaxJsonDepth) + " levels");
  }
  if (events.not_an_object()) return Support::Error::failure("not a JSON object");
  // 406 is the JSON library's id for a number too large for a double. 1e999 therefore refuses the
  // whole message, while 1e30 parses and refuses its channel alone.
  if (events.error_id() == 406) {
    return Support::Error::failure("number out of range at byte " + std::to_string(events.position()));
  }
  return Support::Error::failure("not valid JSON (at byte " + std::to_string(events.position()) + ")");
}

}  // namespace
}  // namespace intake

// index_ is filled here and not changed afterwards, which lets load and take search it before they
// lock.
LatestValues::LatestValues(const std::vector<std::string>& names, std::string feed)
    : feed_(std::move(feed)), names_(names), slots_(names.size()) {
  // For a name configured twice the later position wins (start-up refuses that).
  for (std::size_t i = 0; i < names_.size(); ++i) index_[names_[i]] = i;
}

Support::Status LatestValues::store_object(std::string_view payload) {
  std::vector<intake::Pending> pending(slots_.size());
  // Parsed before the lock is taken, so a long payload does not hold up the cycles.
  Support::Status read = intake::read_message(payload, index_, pending);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    if (!read) {
      if (refused_messages_.note()) {
        lines.push_back(feed_ + ": message refused: " + read.error().text + " (" +
                        std::to_string(refused_messages_.count()) + " refused so far)");
      }
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Slot& slot = slots_[i];
        switch (pending[i].kind) {
          case intake::Pending::Kind::None:
            break;
          // The one case that clears both marks. renewals grows even when the value repeats, and
          // the 101st number waiting pushes out the first.
          case intake::Pending::Kind::Number:
            slot.seen = true;
            slot.reading.value = pending[i].value;
            slot.reading.number = true;
            slot.reading.refused = false;
            ++slot.reading.renewals;
            if (slot.waiting.size() == kMaxWaitingReadings) slot.waiting.pop_front();
            slot.waiting.push_back(pending[i].value);
            break;
          // Value, renewals, queue and the refused mark stay, so a null after a refused number
          // leaves both marks showing.
          case intake::Pending::Kind::NotANumber:
            slot.seen = true;
            slot.reading.number = false;
            break;
          case intake::Pending::Kind::Refused:
            // Marked, so that the engine leaves the channel out at once:
            // the value kept is no longer what the sensor sends.
            slot.seen = true;
            slot.reading.refused = true;
            if (slot.refused.note()) {
              lines.push_back(feed_ + ": channel " + Logger::outside_text(names_[i]) + ": reading " +
                              Support::format_e(pending[i].value) +
                              " refused: beyond " + Support::format_e(kMaxReading) +
                              ", the largest value whose square a 32-bit float holds; the channel "
                              "is left out until a reading is taken (" +
                              std::to_string(slot.refused.count()) + " refused so far)");
            }
            break;
        }
      }
    }
  }
  // Logged outside the lock: the log may block on its disk.
  for (const auto& line : lines) Logger::WarningLogger.Print(line);
  return read;
}

std::optional<Reading> LatestValues::load(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const Slot& slot = slots_[it->second];
  if (!slot.seen) return std::nullopt;
  return slot.reading;
}

// With 5, 6 and 7 waiting, Oldest returns 5 and leaves 6 and 7; Latest returns 7 and empties the
// queue.
std::optional<Reading> LatestValues::take(const std::string& name, Take take) {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[it->second];
  // A slot that has seen only unusable values passes this test and returns value 0, so the caller
  // must check the marks and renewals.
  if (!slot.seen) return std::nullopt;
  Reading out = slot.reading;
  if (take == Take::Oldest && !slot.waiting.empty()) {
    out.value = slot.waiting.front();
    slot.waiting.pop_front();
  } else {
    slot.waiting.clear();
  }
  return out;
}

// The longest queue, not the sum: lengths 3, 5 and 5 give 5.
std::size_t LatestValues::waiting() const {
  std::lock_guard lock(mutex_);
  std::size_t most = 0;
  for (const auto& slot : slots_) most = std::max(most, slot.waiting.size());
  return most;
}

FeatureIntake::FeatureIntake(int initial_period, LatestValues& values, IntakeFlags& flags)
    : initial_period_(initial_period < 0 ? 0 : initial_period), values_(values), flags_(flags) {}

// With an initial period of 3, the first three calls only count and the fourth is the first that
// can store.
void FeatureIntake::on_payload(const std::optional<std::string>& payload) {
  if (counter_ < initial_period_) {
    ++counter_;
    return;
  }
  flags_.waitComplete.store(true);
  // Raised after the store, so a task that sees the flag finds the message applied. An object
  // without configured names, such as {}, raises it too.
  if (payload && values_.store_object(*payload).ok()) flags_.haveData.store(true);
}

}  // namespace Cognira
