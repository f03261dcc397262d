#include "Support_Core/JsonRead.h"

#include <string>

namespace Support {

namespace {

using nljson = nlohmann::json;

// Walks the text as events only: no value is kept, and parsing stops at the
// first bracket past the depth bound.
class DepthCheck final : public nlohmann::json_sax<nljson> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    position_ = position;
    error_id_ = e.id;
    return false;
  }

  bool too_deep() const { return too_deep_; }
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

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::size_t position_ = 0;
  int error_id_ = 0;
};

}  // namespace

Status check_json(std::string_view text, std::size_t max_depth) {
  DepthCheck check(max_depth);
  bool ok = false;
  try {
    ok = nljson::sax_parse(text.begin(), text.end(), &check, nljson::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;  // the parser reports through parse_error; this is only a safety net
  }
  if (ok) return {};
  if (check.too_deep()) {
    return Error::failure("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  if (text.empty()) return Error::failure("empty text, not JSON");
  if (check.error_id() == 406) {
    return Error::failure("number out of range at byte " + std::to_string(check.position()));
  }
  return Error::failure("not valid JSON (at byte " + std::to_string(check.position()) + ")");
}

Result<nlohmann::json> read_json(std::string_view text, std::size_t max_depth) {
  if (auto st = check_json(text, max_depth); !st) return st.error();
  nljson doc = nljson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::failure("not valid JSON");
  return doc;
}

}  // namespace Support
