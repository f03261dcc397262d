/*
 * Turns loosely typed configuration values into serial settings, and those into termios values.
 * The mapping starts from the defaults and overwrites only what it accepts, so a rejected value
 * adds a warning and leaves its default standing. The two conversions at the end are separate
 * because a value can pass the mapping and still have no termios counterpart.
 */
#include "SerialSettings.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "Logging_Core/OutsideText.h"

namespace Intakor {

namespace serial_settings {
namespace {

// A C variadic with the printf attribute, so the compiler checks every
// format against its arguments (a template would hide them from it).
__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  // Longer text is cut to 511 characters; `vsnprintf` keeps the terminating zero within the
  // buffer.
  char buf[512];
  std::va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and other bytes stay
// as they are.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

}  // namespace
}  // namespace serial_settings

SerialSettings getDefaultSettings() { return SerialSettings{}; }

SerialConfiguration getSerialConfiguration(const std::string& port, int baud,
                                           const std::string& parity, int dataBits,
                                           double stopBits, int readTimeoutMs) {
  SerialConfiguration out;
  SerialSettings& s = out.settings;
  // The fallbacks below rely on this: their branches assign nothing. The numbers in their warnings
  // repeat the defaults of `SerialSettings` and must change with them.
  s = getDefaultSettings();
  s.port = port;

  // Exact comparison works because 1, 1.5 and 2 have exact binary forms. NaN equals none of them
  // and ends in the warning.
  if (stopBits == 1) {
    s.stop_bits = StopBits::One;
  } else if (stopBits == 1.5) {
    s.stop_bits = StopBits::OnePointFive;
  } else if (stopBits == 2) {
    s.stop_bits = StopBits::Two;
  } else {
    out.warnings.push_back(serial_settings::format("Invalid stop bits '%.1f', falling back to 1\n", stopBits));
  }

  // An empty text matches no name either, so it is warned about as well.
  std::string p = serial_settings::lower(parity);
  if (p == "odd") {
    s.parity = Parity::Odd;
  } else if (p == "even") {
    s.parity = Parity::Even;
  } else if (p == "none") {
    s.parity = Parity::None;
  } else {
    // The warning is logged: the configured text goes in escaped.
    out.warnings.push_back(serial_settings::format("Invalid parity '%s', falling back to 'none'\n",
                                  Logger::outside_text(parity).c_str()));
  }

  if (baud < 1) {
    out.warnings.push_back(serial_settings::format("Invalid baud rate '%d', falling back to '%d'\n", baud, 9600));
  } else {
    s.baud = baud;
  }

  if (dataBits < 1) {
    out.warnings.push_back(serial_settings::format("Invalid dataBits '%d', falling back to '%d'\n", dataBits, 8));
  } else {
    s.data_bits = dataBits;
  }

  if (readTimeoutMs < 1) {
    out.warnings.push_back(
        serial_settings::format("Invalid read time out '%d', falling back to '%d'\n", readTimeoutMs, 1000));
  } else {
    s.read_timeout = std::chrono::milliseconds(readTimeoutMs);
  }
  return out;
}

std::optional<speed_t> baud_constant(int baud) {
  // The constants need not equal the rates as numbers, hence the table. Its size must match the
  // list: missing entries would become zero pairs, and a baud of 0 would then be found.
  static constexpr std::array<std::pair<int, speed_t>, 30> kRates{{
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  }};
  for (const auto& [rate, constant] : kRates) {
    if (rate == baud) return constant;
  }
  return std::nullopt;
}

unsigned char vtime_tenths(std::chrono::milliseconds read_timeout) {
  long long tenths = read_timeout.count() / 100;
  // Clamped before the cast, since 60000 ms gives 600 tenths, which would wrap to 88 in a byte;
  // here it becomes 255. 50 ms gives 0 and is raised to 1.
  return static_cast<unsigned char>(std::clamp<long long>(tenths, 1, 255));
}

}  // namespace Intakor
