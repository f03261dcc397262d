#include "Support_Core/JsonRead.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace Support {

namespace json_read {
namespace {

using nljson = nlohmann::json;

// Takes no value: the walk of check_json.
class NoEvents final : public nlohmann::json_sax<nljson> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Passes the events on to the reader's handler and stops the walk at the
// first bracket past the depth bound.
class DepthCheck final : public nlohmann::json_sax<nljson> {
 public:
  DepthCheck(std::size_t max_depth, nlohmann::json_sax<nljson>& events) : max_depth_(max_depth), events_(events) {}

  bool null() override { return pass(events_.null()); }
  bool boolean(bool v) override { return pass(events_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return pass(events_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return pass(events_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override { return pass(events_.number_float(v, s)); }
  bool string(string_t& v) override { return pass(events_.string(v)); }
  bool binary(binary_t& v) override { return pass(events_.binary(v)); }
  bool start_object(std::size_t n) override { return open() && pass(events_.start_object(n)); }
  bool key(string_t& v) override { return pass(events_.key(v)); }
  bool end_object() override { return close() && pass(events_.end_object()); }
  bool start_array(std::size_t n) override { return open() && pass(events_.start_array(n)); }
  bool end_array() override { return close() && pass(events_.end_array()); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    position_ = position;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool stopped() const { return stopped_; }
  std::size_t position() const { return position_; }
  int error_id() const { return error_id_; }

 private:
  bool open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool pass(bool go_on) {
    if (!go_on) stopped_ = true;
    return go_on;
  }

  std::size_t max_depth_;
  nlohmann::json_sax<nljson>& events_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool stopped_ = false;
  std::size_t position_ = 0;
  int error_id_ = 0;
};

// The plain part of JSON that nearly every message of the agent is written
// in, walked without the general lexer: texts of printable ASCII without
// escapes, numbers that fit their type. A text is walked this way only when
// a first walk without events finds all of it plain and well formed within
// the depth bound; its events are then exactly the general parser's (the
// same values and texts, integers as unsigned or signed by their sign).
// Anything else (an escape, another byte, a malformed or out-of-range
// token, too deep) goes to the general walk, which also gives every error.
class PlainWalk {
 public:
  PlainWalk(std::string_view text, std::size_t max_depth) : t_(text), max_depth_(max_depth) {}

  // Runs over the whole text; false when it is not plain or not well formed,
  // or when `out` stopped.
  template <class Out>
  bool run(Out& out) {
    p_ = 0;
    stack_.clear();
    ws();
    for (;;) {
      const Step step = value(out);
      if (step == Step::fail) return false;
      if (step == Step::opened) continue;  // its first member's value comes next
      // After a whole value: close what it ends, or go on to the next member.
      bool next = false;
      while (!next) {
        ws();
        if (stack_.empty()) return p_ == t_.size();
        if (p_ >= t_.size()) return false;
        const char c = t_[p_];
        const bool object = stack_.back();
        if (c == ',') {
          ++p_;
          ws();
          if (object && !member_key(out)) return false;
          next = true;
        } else if (c == (object ? '}' : ']')) {
          ++p_;
          stack_.pop_back();
          if (!emit(object ? out.end_object() : out.end_array())) return false;
        } else {
          return false;
        }
      }
    }
  }

 private:
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  static bool emit(bool go_on) { return go_on; }

  // A scalar or an empty container is whole; a container with members is
  // opened (with its first key read, for an object).
  enum class Step { fail, whole, opened };

  template <class Out>
  Step value(Out& out) {
    if (p_ >= t_.size()) return Step::fail;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      if (stack_.size() + 1 > max_depth_) return Step::fail;
      ++p_;
      const bool object = c == '{';
      stack_.push_back(object);
      if (!emit(object ? out.start_object(static_cast<std::size_t>(-1)) : out.start_array(static_cast<std::size_t>(-1))))
        return Step::fail;
      ws();
      if (p_ < t_.size() && t_[p_] == (object ? '}' : ']')) {
        ++p_;
        stack_.pop_back();
        return emit(object ? out.end_object() : out.end_array()) ? Step::whole : Step::fail;
      }
      if (object && !member_key(out)) return Step::fail;
      return Step::opened;
    }
    bool ok = false;
    if (c == '"') {
      std::string_view s;
      ok = text(s) && emit(out.string(s));
    } else if (c == 't') {
      ok = literal("true") && emit(out.boolean(true));
    } else if (c == 'f') {
      ok = literal("false") && emit(out.boolean(false));
    } else if (c == 'n') {
      ok = literal("null") && emit(out.null());
    } else {
      ok = number(out);
    }
    return ok ? Step::whole : Step::fail;
  }

  // A key, its colon and the blanks before the member's value.
  template <class Out>
  bool member_key(Out& out) {
    std::string_view k;
    if (p_ >= t_.size() || t_[p_] != '"' || !text(k) || !emit(out.key(k))) return false;
    ws();
    if (p_ >= t_.size() || t_[p_] != ':') return false;
    ++p_;
    ws();
    return true;
  }

  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A text of printable ASCII without escapes.
  bool text(std::string_view& s) {
    const std::size_t from = ++p_;
    while (p_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        s = t_.substr(from, p_ - from);
        ++p_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  template <class Out>
  bool number(Out& out) {
    const std::size_t from = p_;
    const std::size_t n = t_.size();
    bool integer = true;
    if (p_ < n && t_[p_] == '-') ++p_;
    if (p_ >= n || !digit(t_[p_])) return false;
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < n && digit(t_[p_])) ++p_;
    }
    if (p_ < n && t_[p_] == '.') {
      integer = false;
      ++p_;
      if (p_ >= n || !digit(t_[p_])) return false;
      while (p_ < n && digit(t_[p_])) ++p_;
    }
    if (p_ < n && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integer = false;
      ++p_;
      if (p_ < n && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= n || !digit(t_[p_])) return false;
      while (p_ < n && digit(t_[p_])) ++p_;
    }
    const char* first = t_.data() + from;
    const char* last = t_.data() + p_;
    if (!Out::kConverts && surely_in_range(first, last, integer)) return true;
    if (integer && *first == '-') {
      std::int64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last && emit(out.number_integer(v));
    }
    if (integer) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      return r.ec == std::errc() && r.ptr == last && emit(out.number_unsigned(v));
    }
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    // Beyond the range of a double, or so small it would lose its value:
    // the general walk decides.
    return r.ec == std::errc() && r.ptr == last && emit(out.number_float(v, std::string_view(first, p_ - from)));
  }

  // A well-formed number that its type surely holds, so that the first
  // walk need not convert it: an integer of at most 18 digits; a mantissa
  // of at most 40 digits with an exponent of at most 250 (between 1e-290
  // and 1e290, or 0: no overflow, nothing lost to the smallest doubles).
  static bool surely_in_range(const char* first, const char* last, bool integer) {
    if (*first == '-') ++first;
    if (integer) return last - first <= 18;
    std::size_t digits = 0;
    const char* p = first;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) digits += digit(*p) ? 1 : 0;
    if (digits > 40) return false;
    if (p == last) return true;
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (last - p > 3) return false;
    int e = 0;
    for (; p < last; ++p) e = e * 10 + (*p - '0');
    return e <= 250;
  }

  std::string_view t_;
  std::size_t max_depth_;
  std::size_t p_ = 0;
  std::vector<bool> stack_;  // true: an object
};

// What the first plain walk delivers to: nothing.
struct NoOutput {
  static constexpr bool kConverts = false;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, std::string_view) { return true; }
  bool string(std::string_view) { return true; }
  bool key(std::string_view) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
};

// The second: the reader's handler, each text as the parser would give it.
struct ToEvents {
  static constexpr bool kConverts = true;
  JsonEvents& e;
  bool null() { return e.null(); }
  bool boolean(bool v) { return e.boolean(v); }
  bool number_integer(std::int64_t v) { return e.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return e.number_unsigned(v); }
  bool number_float(double v, std::string_view s) {
    const nljson::string_t text(s);
    return e.number_float(v, text);
  }
  bool string(std::string_view s) {
    nljson::string_t text(s);
    return e.string(text);
  }
  bool key(std::string_view s) {
    nljson::string_t text(s);
    return e.key(text);
  }
  bool start_object(std::size_t n) { return e.start_object(n); }
  bool end_object() { return e.end_object(); }
  bool start_array(std::size_t n) { return e.start_array(n); }
  bool end_array() { return e.end_array(); }
};

// The general walk: nlohmann's parser, every error named.
Status general_walk(std::string_view text, JsonEvents& events, std::size_t max_depth) {
  DepthCheck check(max_depth, events);
  bool ok = false;
  try {
    ok = nljson::sax_parse(text.begin(), text.end(), &check, nljson::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;  // the parser reports through parse_error; this is only a safety net
  }
  if (ok) return {};
  if (check.stopped()) return Error::failure("the walk of the JSON was stopped by its reader");
  if (check.too_deep()) {
    return Error::failure("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  if (text.empty()) return Error::failure("empty text, not JSON");
  if (check.error_id() == 406) {
    return Error::failure("number out of range at byte " + std::to_string(check.position()));
  }
  return Error::failure("not valid JSON (at byte " + std::to_string(check.position()) + ")");
}

}  // namespace
}  // namespace json_read

Status read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
  json_read::PlainWalk walk(text, max_depth);
  json_read::NoOutput none;
  if (walk.run(none)) {
    // The first walk found every token good: this one ends early only when
    // the handler stops it.
    json_read::ToEvents to{events};
    if (walk.run(to)) return {};
    return Error::failure("the walk of the JSON was stopped by its reader");
  }
  return json_read::general_walk(text, events, max_depth);
}

Status check_json(std::string_view text, std::size_t max_depth) {
  json_read::PlainWalk walk(text, max_depth);
  json_read::NoOutput plain;
  if (walk.run(plain)) return {};
  json_read::NoEvents none;
  return json_read::general_walk(text, none, max_depth);
}

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
  if (auto st = check_json(text, max_depth); !st) return st.error();
  json_read::nljson doc = json_read::nljson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::failure("not valid JSON");
  return doc;
}

}  // namespace Support
