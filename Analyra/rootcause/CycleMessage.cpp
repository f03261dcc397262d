#include "rootcause/CycleMessage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "Support_Core/JsonRead.h"

namespace Analyra::rootcause {

namespace {

// The row index a key spells: "0", or digits without a leading zero.
std::optional<std::size_t> rowIndex(const std::string& key) {
  if (key.empty() || key.size() > 3) return std::nullopt;  // more than 999 rows is refused anyway
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  std::size_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

std::optional<float> finiteFloat(double d) {
  if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
    return std::nullopt;
  const auto f = static_cast<float>(d);
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

const char* const kKeysError = "the keys are not exactly \"0\" to \"n-1\"";

// Gathers the rows from the reader's events, building no tree. The first
// fault is kept and the walk goes on without storing, so that a message
// that is not JSON at all is refused as such whatever came before; what
// is stored is bounded by kMaxCycleRows rows of `channels` values.
class CycleEvents final : public Support::JsonEvents {
 public:
  explicit CycleEvents(int channels)
      : channels_(channels), want_(channels < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(channels)) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    else if (depth_ == 1) notAList();
    else if (depth_ == 2) badValue();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 2) badValue();  // a list within a row
    else if (depth_ == 1) inRow_ = true;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) inRow_ = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    ++keys_;
    cur_ = kNoRow;
    key_ = k;
    auto i = rowIndex(k);
    if (!i) return fault(kKeysError);
    // Beyond the rows a cycle can hold: a gap, unless the count refuses it first.
    if (*i >= kMaxCycleRows) return fault(kKeysError);
    // A key given twice would leave one of its rows unread.
    if (seen_[*i]) return fault(kKeysError);
    seen_[*i] = true;
    if (*i + 1 > highest_) highest_ = *i + 1;
    if (error_.empty()) {
      cur_ = *i;
      rows_[cur_].reserve(std::min<std::size_t>(want_, kMaxCycleRows));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The rows once the walk has passed the whole text.
  Support::Result<CycleRows> finish() {
    if (!object_) return Support::Error::failure("not a JSON object");
    if (keys_ > kMaxCycleRows)
      return Support::Error::failure("a cycle of " + std::to_string(keys_) + " rows, more than " +
                                     std::to_string(kMaxCycleRows));
    if (!error_.empty()) return Support::Error::failure(error_);
    // n distinct keys, each below n: exactly "0" to "n-1".
    if (highest_ > keys_) return Support::Error::failure(kKeysError);
    if (keys_ == 0) return Support::Error::failure("a cycle of no rows");
    for (std::size_t i = 0; i < keys_; ++i) {
      if (counts_[i] != want_)
        return Support::Error::failure("row " + std::to_string(i) + " has " + std::to_string(counts_[i]) +
                                       " values for " + std::to_string(channels_) + " channels");
    }
    CycleRows out(std::make_move_iterator(rows_.begin()),
                  std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(keys_)));
    return out;
  }

 private:
  bool fault(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    cur_ = kNoRow;
    return true;
  }
  void notAList() { fault("row " + key_ + " is not a list of numbers"); }
  void badValue() { fault("row " + key_ + " holds a value that is not a finite 32-bit number"); }
  bool scalar() {
    if (depth_ == 1) notAList();
    else if (depth_ == 2) badValue();
    return true;
  }
  bool number(double d) {
    if (depth_ == 1) {
      notAList();
    } else if (depth_ == 2 && inRow_) {
      auto f = finiteFloat(d);
      if (!f) {
        badValue();
      } else if (cur_ != kNoRow) {
        // Values past the channels are only counted, for the message.
        if (counts_[cur_]++ < want_) rows_[cur_].push_back(*f);
      }
    }
    return true;
  }

  static constexpr std::size_t kNoRow = kMaxCycleRows;

  int channels_;
  std::size_t want_;  // values a row must hold
  std::size_t depth_ = 0;
  bool object_ = false;
  bool inRow_ = false;
  std::size_t cur_ = kNoRow;  // the row being read, if it is stored
  std::size_t keys_ = 0;
  std::size_t highest_ = 0;  // one past the highest row index seen
  std::string key_;
  std::string error_;
  std::array<std::vector<float>, kMaxCycleRows> rows_;
  std::array<std::size_t, kMaxCycleRows> counts_{};
  std::array<bool, kMaxCycleRows> seen_{};
};

}  // namespace

Support::Status checkCycle(const CycleRows& rows, int channels) {
  if (rows.empty()) return Support::Error::failure("a cycle of no rows");
  if (rows.size() > kMaxCycleRows)
    return Support::Error::failure("a cycle of " + std::to_string(rows.size()) + " rows, more than " +
                                   std::to_string(kMaxCycleRows));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != static_cast<std::size_t>(channels))
      return Support::Error::failure("row " + std::to_string(i) + " has " + std::to_string(rows[i].size()) +
                                     " values for " + std::to_string(channels) + " channels");
  }
  return {};
}

Support::Result<CycleRows> decodeCycle(std::string_view text, int channels) {
  if (text.size() > kMaxCycleMessageBytes)
    return Support::Error::failure("a message of " + std::to_string(text.size()) + " bytes, more than " +
                                   std::to_string(kMaxCycleMessageBytes));
  CycleEvents rows(channels);
  if (auto st = Support::read_json_events(text, rows); !st) return Support::Error::failure("not JSON: " + st.error().text);
  return rows.finish();
}

}  // namespace Analyra::rootcause
