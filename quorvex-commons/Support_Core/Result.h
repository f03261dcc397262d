#pragma once
// Errors as values: a Result<T> holds either a value or an Error. The caller
// logs the error and decides what to do; nothing here throws.

#include <string>
#include <utility>
#include <variant>

namespace Support {

// What went wrong. `kind` lets callers tell a missing item apart from an
// I/O or protocol failure (a Redis GET of a missing key, for example), and
// a peer that answered with a refusal (Refused: a Redis error reply such as
// WRONGTYPE, a bad value rather than a lost connection) apart from both.
struct Error {
  enum class Kind { Failure, NotFound, Timeout, Refused };
  std::string text;
  Kind kind = Kind::Failure;

  static Error failure(std::string t) { return {std::move(t), Kind::Failure}; }
  static Error not_found(std::string t) { return {std::move(t), Kind::NotFound}; }
  static Error timeout(std::string t) { return {std::move(t), Kind::Timeout}; }
  static Error refused(std::string t) { return {std::move(t), Kind::Refused}; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}        // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// A result that carries no value: success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT

  static Status success() { return {}; }
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace Support
