#include "rootcause/CycleMessage.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "Support_Core/JsonRead.h"

namespace Analyra::rootcause {

namespace cycle_message {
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

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
const char* pastBlanks(const char* q, const char* end) {
  while (q < end && blank(*q)) ++q;
  return q;
}
// Moves q past the digits there, taking them into m (modulo 2^64).
const char* pastDigits(const char* q, const char* end, std::uint64_t& m) {
  for (; q < end && digit(*q); ++q) m = m * 10 + static_cast<std::uint64_t>(*q - '0');
  return q;
}

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> kExactPowers = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The JSON number at q as a row value, moving q past it: the double the
// bounded reader gives for it (an integer through its 64-bit type, any
// other number the nearest double), then finiteFloat. False when there is
// no JSON number at q, when the reader's own lexer would leave it to the
// general parser, or when it is not finite as a 32-bit float; the message
// is then decodeCycle's.
bool rowValue(const char*& q, const char* end, float& out) {
  const char* first = q;
  const bool negative = q < end && *q == '-';
  if (negative) ++q;
  if (q >= end || !digit(*q)) return false;
  // The digits as one integer, exact while at most 19 of them are significant.
  std::uint64_t m = 0;
  const char* whole = q;
  q = *q == '0' ? q + 1 : pastDigits(q, end, m);
  const char* wholeEnd = q;
  const char* fraction = q;
  const char* fractionEnd = q;
  bool integer = true;
  if (q < end && *q == '.') {
    integer = false;
    fraction = ++q;
    if (q >= end || !digit(*q)) return false;
    q = fractionEnd = pastDigits(q, end, m);
  }
  int exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    integer = false;
    ++q;
    const bool down = q < end && *q == '-';
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q >= end || !digit(*q)) return false;
    for (; q < end && digit(*q); ++q)
      if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
    if (down) exponent = -exponent;
  }
  const char* last = q;
  double d = 0;
  if (integer) {
    // The reader's integers: signed with a sign, else unsigned; up to 18
    // digits any 64-bit type holds them.
    if (wholeEnd - whole <= 18) {
      d = negative ? static_cast<double>(-static_cast<std::int64_t>(m)) : static_cast<double>(m);
    } else if (negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      d = static_cast<double>(v);
    } else {
      std::uint64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      d = static_cast<double>(v);
    }
  } else {
    // The significant digits: those of a whole part other than "0", or
    // the fraction's from its first that is not 0.
    const char* lead = fraction;
    if (*whole == '0')
      while (lead < fractionEnd && *lead == '0') ++lead;
    const auto significant = (*whole == '0' ? 0 : wholeEnd - whole) + (fractionEnd - lead);
    const int e = exponent - static_cast<int>(fractionEnd - fraction);
    if (significant <= 19 && m <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
      // Both operands exact: the one rounding of the product or quotient is
      // the nearest double to the number, as from_chars gives. It is below
      // 2^53 * 1e22, so its float is finite: finiteFloat would keep it.
      const double v = static_cast<double>(m);
      d = e >= 0 ? v * kExactPowers[static_cast<std::size_t>(e)] : v / kExactPowers[static_cast<std::size_t>(-e)];
      out = static_cast<float>(negative ? -d : d);
      return true;
    }
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return false;
  }
  const auto f = finiteFloat(d);
  if (!f) return false;
  out = *f;
  return true;
}
}  // namespace
}  // namespace cycle_message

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
  cycle_message::CycleEvents rows(channels);
  if (auto st = Support::read_json_events(text, rows); !st) return Support::Error::failure("not JSON: " + st.error().text);
  return rows.finish();
}

bool CycleDecoder::onePass(std::string_view text) {
  const char* q = text.data();
  const char* const end = q + text.size();
  auto at = [&](char c) { return q < end && *q == c; };
  seen_.fill(false);
  std::size_t keys = 0, highest = 0;
  q = cycle_message::pastBlanks(q, end);
  if (!at('{')) return false;
  ++q;
  for (;;) {
    q = cycle_message::pastBlanks(q, end);
    if (!at('"')) return false;
    ++q;
    // "0", or up to three digits without a leading zero, below kMaxCycleRows
    // and not given before.
    const char* key = q;
    std::size_t i = 0;
    while (q < end && cycle_message::digit(*q) && q - key < 3) i = i * 10 + static_cast<std::size_t>(*q++ - '0');
    if (q == key || !at('"') || (q - key > 1 && *key == '0')) return false;
    ++q;
    if (i >= kMaxCycleRows || seen_[i]) return false;
    seen_[i] = true;
    ++keys;
    highest = std::max(highest, i + 1);
    q = cycle_message::pastBlanks(q, end);
    if (!at(':')) return false;
    q = cycle_message::pastBlanks(q + 1, end);
    if (!at('[')) return false;
    q = cycle_message::pastBlanks(q + 1, end);
    float* out = values_.data() + i * channels_;
    for (std::size_t count = 0;;) {
      if (count == channels_ || !cycle_message::rowValue(q, end, out[count])) return false;
      ++count;
      q = cycle_message::pastBlanks(q, end);
      if (at(',')) {
        q = cycle_message::pastBlanks(q + 1, end);
      } else if (at(']') && count == channels_) {
        ++q;
        break;
      } else {
        return false;
      }
    }
    q = cycle_message::pastBlanks(q, end);
    if (at(',')) {
      ++q;
    } else if (at('}')) {
      ++q;
      break;
    } else {
      return false;
    }
  }
  // n distinct keys, each below n: exactly "0" to "n-1".
  if (cycle_message::pastBlanks(q, end) != end || highest != keys) return false;
  rows_ = keys;
  return true;
}

Support::Status CycleDecoder::decode(std::string_view text, int channels) {
  rows_ = 0;
  if (channels >= 1 && channels <= kMaxCycleChannels && text.size() <= kMaxCycleMessageBytes) {
    const auto K = static_cast<std::size_t>(channels);
    if (channels_ != K || values_.size() < kMaxCycleRows * K) {
      channels_ = K;
      values_.assign(kMaxCycleRows * K, 0.0f);
    }
    if (onePass(text)) return {};
    rows_ = 0;
  }
  // Not in the form of a good cycle: decodeCycle names the fault, or reads
  // a good cycle spelt otherwise (rare enough for its allocations).
  auto rows = decodeCycle(text, channels);
  if (!rows) return rows.error();
  const CycleRows& r = rows.value();
  channels_ = r.empty() ? 0 : r.front().size();
  if (values_.size() < r.size() * channels_) values_.resize(r.size() * channels_);
  for (std::size_t i = 0; i < r.size(); ++i)
    std::copy(r[i].begin(), r[i].end(), values_.begin() + static_cast<std::ptrdiff_t>(i * channels_));
  rows_ = r.size();
  return {};
}

}  // namespace Analyra::rootcause
