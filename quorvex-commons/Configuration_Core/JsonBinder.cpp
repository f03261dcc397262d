/*
 * Holds the non-template part of the decoding: the path of the current value, the lists of issues
 * and unmatched keys, and the scalar decoders. The header's templates open a Step for each list
 * index or matched key and then call decode_value, so an issue recorded meanwhile carries the
 * place of its value. The decoders return nothing and do not throw on a mismatch; they record it,
 * and the caller moves on to the next member.
 */
#include "Configuration_Core/JsonBinder.h"

#include <limits>

namespace Configuration {

void DecodeContext::mismatch(std::string_view expected, const JsonNode& found) {
  std::string message = "expected ";
  message += expected;
  message += ", found ";
  message += json_kind_word(found);
  mismatch_text(std::move(message));
}

void DecodeContext::mismatch_text(std::string message) {
  // The path is copied because the open Step guards cut path_ back as they end. An empty path
  // means the document's root value itself.
  issues_.push_back(DecodeIssue{path_.empty() ? std::string("(top level)") : path_,
                                std::move(message)});
}

void DecodeContext::untaken(std::string_view key) {
  if (!tracking_) return;
  // Counted before the cap is tested: 70 unmatched keys give a count of 70 but 64 kept places.
  ++untaken_count_;
  if (untaken_.size() >= kMostUntakenKept) return;
  std::string place = path_;
  if (!place.empty()) place += '.';
  place += key;
  untaken_.push_back(std::move(place));
}

// size_ takes the path's length before anything is appended, and the destructor cuts back to it.
// Guards must therefore end in reverse order of their creation, as block scope ensures. Under
// "Channels[2]", key "FuncID" gives "Channels[2].FuncID".
DecodeContext::Step::Step(DecodeContext& ctx, std::string_view key)
    : ctx_(ctx), size_(ctx.path_.size()) {
  if (!ctx_.path_.empty()) ctx_.path_ += '.';
  ctx_.path_ += key;
}

DecodeContext::Step::Step(DecodeContext& ctx, std::size_t index)
    : ctx_(ctx), size_(ctx.path_.size()) {
  ctx_.path_ += '[';
  ctx_.path_ += std::to_string(index);
  ctx_.path_ += ']';
}

DecodeContext::Step::~Step() { ctx_.path_.resize(size_); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z are compared as they are, so accented letters must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void decode_value(std::int32_t& target, const JsonNode& value, DecodeContext& ctx) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  switch (value.kind) {
    case JsonNode::Kind::Null:
      return;
    case JsonNode::Kind::Integer:
      if (value.integer >= lo && value.integer <= hi) {
        target = static_cast<std::int32_t>(value.integer);
      } else {
        ctx.mismatch_text("expected integer, found an integer outside the 32-bit range");
      }
      return;
    case JsonNode::Kind::Unsigned:
      // A value that is not negative arrives as Unsigned, so only the upper bound needs a test:
      // 2147483647 fits, 2147483648 is reported and the target stays unchanged.
      if (value.unsigned_integer <= static_cast<std::uint64_t>(hi)) {
        target = static_cast<std::int32_t>(value.unsigned_integer);
      } else {
        ctx.mismatch_text("expected integer, found an integer outside the 32-bit range");
      }
      return;
    case JsonNode::Kind::Float:
      // Worded here because json_kind_word would say just "number", which does not explain why
      // 30.0 is refused.
      ctx.mismatch_text("expected integer, found a number with fraction or exponent");
      return;
    default:
      ctx.mismatch("integer", value);
      return;
  }
}

void decode_value(double& target, const JsonNode& value, DecodeContext& ctx) {
  switch (value.kind) {
    case JsonNode::Kind::Null: return;
    // A double holds integers exactly up to 2^53; larger ones may be rounded.
    case JsonNode::Kind::Integer: target = static_cast<double>(value.integer); return;
    case JsonNode::Kind::Unsigned: target = static_cast<double>(value.unsigned_integer); return;
    case JsonNode::Kind::Float: target = value.number; return;
    default: ctx.mismatch("number", value); return;
  }
}

void decode_value(std::string& target, const JsonNode& value, DecodeContext& ctx) {
  if (value.is_null()) return;
  if (value.kind != JsonNode::Kind::String) {
    ctx.mismatch("text", value);
    return;
  }
  target = value.text;
}

void decode_value(bool& target, const JsonNode& value, DecodeContext& ctx) {
  if (value.is_null()) return;
  if (value.kind != JsonNode::Kind::Boolean) {
    ctx.mismatch("flag", value);
    return;
  }
  target = value.boolean;
}

}  // namespace Configuration
