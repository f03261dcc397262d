/*
 * Reads one outside key within a bound, sorts the result into an outcome, and warns about bad keys
 * without repeating itself. The closure in read_outside_key keeps its latest result in a local, so
 * the status it returns steers only the retry. warn_bad_key asks KeyWarnings first and prints
 * after the lock is released.
 */
#include "OutsideKeys.h"

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "SafeRedis_Core/BusCipher.h"
#include "SafeRedis_Core/BusWrapper.h"

namespace Dispatra {

OutsideValue read_outside_key(const OutputClient& output, const std::string& key, std::size_t max_bytes,
                              KeyCoding coding, bool persist) {
  Support::Result<std::string> got = Support::Error::failure("not read");
  auto once = [&]() -> Support::Status {
    got = coding == KeyCoding::Wrapper
              ? SafeRedis::Get_bounded(output.client(), key, SafeRedis::Custom_decrypt, max_bytes)
              : output.client().get_bounded(key, max_bytes);
    // Only a lost connection is worth another try here: a refusal is a bad
    // value and a missing key an answer.
    if (!got && lost_connection(got.error())) return got.error();
    return {};
  };
  (void)(persist ? output.retried(once) : output.once(once));
  OutsideValue out;
  if (got) {
    out.outcome = OutsideValue::Outcome::Value;
    out.value = std::move(got.value());
    return out;
  }
  out.error = got.error().text;
  switch (got.error().kind) {
    case Support::Error::Kind::NotFound:
      out.outcome = OutsideValue::Outcome::Missing;
      break;
    case Support::Error::Kind::Refused:
      out.outcome = OutsideValue::Outcome::Bad;
      break;
    default:
      out.outcome = OutsideValue::Outcome::Lost;
      break;
  }
  return out;
}

bool KeyWarnings::first(const std::string& key, const std::string& error) {
  std::string cause;
  // "12 bytes" and "13 bytes" both become " bytes", one cause.
  for (const char c : error) {
    if (c < '0' || c > '9') cause += c;
  }
  std::lock_guard lock(mutex_);
  // Tested before the insert, so with 256 pairs held even a new key gets false and the set stops
  // growing.
  if (seen_.size() >= kMaxKeyWarnings) return false;
  return seen_.emplace(key, std::move(cause)).second;
}

void warn_bad_key(KeyWarnings& warnings, const std::string& key, const std::string& error,
                  const std::string& consequence) {
  if (!warnings.first(key, error)) return;
  Logger::WarningLogger.Print(Logger::outside_text(key) + " cannot be used (" + Logger::outside_text(error) +
                              "): " + consequence);
}

}  // namespace Dispatra
