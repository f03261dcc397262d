#include "Support_Core/JsonRead.h"

#include <string>

namespace Support {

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

}  // namespace

Status read_json_events(std::string_view text, JsonEvents& events, std::size_t max_depth) {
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

Status check_json(std::string_view text, std::size_t max_depth) {
  NoEvents none;
  return read_json_events(text, none, max_depth);
}

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
  if (auto st = check_json(text, max_depth); !st) return st.error();
  nljson doc = nljson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::failure("not valid JSON");
  return doc;
}

}  // namespace Support
