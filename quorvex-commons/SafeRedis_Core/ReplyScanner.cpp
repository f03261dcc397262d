#include "SafeRedis_Core/ReplyScanner.h"

#include <algorithm>

namespace SafeRedis {

namespace {

constexpr ReplyBound kUnbounded{};

// Lengths and counts are taken up to 18 digits: every value then fits the
// parser's signed 64-bit number as it is, so both read the same framing.
constexpr std::size_t kMaxHeaderDigits = 18;

bool is_header(char type) { return type == '$' || type == '*'; }

bool is_type(char type) {
  return type == '+' || type == '-' || type == ':' || type == '$' || type == '*';
}

}  // namespace

ReplyBound value_reply(std::uint64_t bulk) {
  ReplyBound b;
  b.bulk = bulk;
  b.total = bulk > ReplyBound::kNone - kReplyFramingBytes ? ReplyBound::kNone : bulk + kReplyFramingBytes;
  return b;
}

void ReplyScanner::arm(std::size_t replies, ReplyBound bound) {
  armed_ = replies;
  bound_ = bound;
}

void ReplyScanner::reset() { *this = ReplyScanner(); }

const ReplyBound& ReplyScanner::bound() const { return armed_ > 0 ? bound_ : kUnbounded; }

void ReplyScanner::element_done() {
  state_ = State::Type;
  // A completed array is itself one element of the array around it.
  while (depth_ > 0) {
    if (--left_[depth_ - 1] > 0) return;
    --depth_;
  }
  taken_ = 0;
  if (armed_ > 0) --armed_;
}

ReplyScanner::Outcome ReplyScanner::end_line() {
  if (!is_header(type_)) {
    element_done();
    return {};
  }
  // "-1": a nil string or array; otherwise one to 18 digits.
  const char* p = header_.data();
  std::size_t n = header_size_;
  if (n == 2 && p[0] == '-' && p[1] == '1') {
    element_done();
    return {};
  }
  if (n == 0 || n > kMaxHeaderDigits) return {Verdict::Malformed, 0};
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return {Verdict::Malformed, 0};
    value = value * 10 + static_cast<std::uint64_t>(p[i] - '0');
  }
  const ReplyBound& b = bound();
  const std::uint64_t room = b.total == ReplyBound::kNone ? ReplyBound::kNone : b.total - std::min(b.total, taken_);
  if (type_ == '$') {
    if (value > b.bulk) return {Verdict::Oversize, value};
    if (room != ReplyBound::kNone && (value > room || room - value < 2)) return {Verdict::TooLong, value};
    state_ = State::Body;
    body_left_ = value + 2;  // the body and its CR LF
    return {};
  }
  if (value == 0) {
    element_done();
    return {};
  }
  // Every element takes three bytes at the least ("+\r\n").
  if (room != ReplyBound::kNone && value > room / 3) return {Verdict::TooLong, 0};
  if (depth_ == kMaxReplyDepth) return {Verdict::Malformed, 0};
  left_[depth_++] = value;
  state_ = State::Type;
  return {};
}

ReplyScanner::Outcome ReplyScanner::scan(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (state_ == State::Body) {
      const std::uint64_t k = std::min<std::uint64_t>(body_left_, size - i);
      i += static_cast<std::size_t>(k);
      taken_ += k;
      body_left_ -= k;
      if (body_left_ == 0) element_done();
      continue;
    }
    const char c = data[i++];
    ++taken_;
    if (taken_ > bound().total) return {Verdict::TooLong, 0};
    if (state_ == State::Type) {
      if (!is_type(c)) return {Verdict::Malformed, 0};
      type_ = c;
      cr_ = false;
      header_size_ = 0;
      state_ = State::Line;
      continue;
    }
    // A line ends at CR LF; in a length or count nothing else but its
    // digits may stand.
    if (cr_ && c == '\n') {
      if (Outcome o = end_line(); o.verdict != Verdict::Ok) return o;
      continue;
    }
    if (cr_ && is_header(type_)) return {Verdict::Malformed, 0};
    cr_ = c == '\r';
    if (!cr_ && is_header(type_)) {
      if (header_size_ == header_.size()) return {Verdict::Malformed, 0};
      header_[header_size_++] = c;
    }
  }
  return {};
}

}  // namespace SafeRedis
