#include "PlainBands.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace Dispatra {

namespace plain_bands {
namespace {

class Walk {
 public:
  explicit Walk(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void blanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    blanks();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    blanks();
    return p_ == end_;
  }
  // A key of printable ASCII without escapes, then its colon.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return take(':');
  }
  // A JSON number as the tree reader holds it, then as a float: an integer
  // through its 64-bit type (so -0 is 0), any other through the nearest
  // double. False for what is not a JSON number or is out of range.
  bool number(float& out) {
    blanks();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    double value = 0;
    if (whole) {
      // An integer beyond 64 bits fails here: the tree reader takes such
      // a one as a double (or, below 2^64, as unsigned), left to it.
      std::int64_t integer = 0;
      auto [at, ec] = std::from_chars(start, p_, integer);
      if (ec != std::errc() || at != p_) return false;
      value = static_cast<double>(integer);
    } else {
      auto [at, ec] = std::from_chars(start, p_, value);
      if (ec != std::errc() || at != p_ || !std::isfinite(value)) return false;
    }
    const float f = static_cast<float>(value);
    if (!std::isfinite(f)) return false;
    out = f;
    return true;
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  const char* p_;
  const char* end_;
};

// Whether two of the keys are equal (the tree reader's later key then
// replaces the earlier in its place: left to it). Sorts `keys`.
bool any_repeat(std::vector<std::string_view>& keys) {
  if (keys.size() < 2) return false;
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

bool band(Walk& w, ChannelAiOutput& out) {
  if (!w.take('{')) return false;
  if (w.take('}')) return true;
  do {
    std::string_view name;
    if (!w.key(name) || name.size() != 1) return false;
    float* field = name[0] == 'U' ? &out.U : name[0] == 'R' ? &out.R : name[0] == 'L' ? &out.L : nullptr;
    if (field == nullptr || !w.number(*field)) return false;
  } while (w.take(','));
  return w.take('}');
}

}  // namespace
}  // namespace plain_bands

std::optional<Cognira> decode_plain_bands(std::string_view text) {
  thread_local std::vector<std::string_view> group_keys;
  thread_local std::vector<std::string_view> channel_keys;
  group_keys.clear();
  plain_bands::Walk w(text);
  Cognira groups;
  if (!w.take('{')) return std::nullopt;
  if (!w.take('}')) {
    do {
      std::string_view gid;
      if (!w.key(gid) || !w.take('{')) return std::nullopt;
      group_keys.push_back(gid);
      ChannelData channels;
      channel_keys.clear();
      if (!w.take('}')) {
        do {
          std::string_view name;
          ChannelAiOutput b;
          if (!w.key(name) || !plain_bands::band(w, b)) return std::nullopt;
          channel_keys.push_back(name);
          channels.emplace_back(std::string(name), b);
        } while (w.take(','));
        if (!w.take('}')) return std::nullopt;
      }
      if (plain_bands::any_repeat(channel_keys)) return std::nullopt;
      groups.emplace_back(std::string(gid), std::move(channels));
    } while (w.take(','));
    if (!w.take('}')) return std::nullopt;
  }
  if (!w.at_end() || plain_bands::any_repeat(group_keys)) return std::nullopt;
  return groups;
}

}  // namespace Dispatra
