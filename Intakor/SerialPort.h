#pragma once
// A serial port opened raw through termios: 8-bit clean, no echo, no line
// editing, modem lines ignored, with the configured speed, character size,
// parity and stop bits. Reads wait at most the port's read time-out
// (rounded to the terminal's tenths of a second, 0.1 s to 25.5 s); a read
// that gets nothing in that time reports end of input.

#include <cstddef>
#include <stop_token>
#include <string>

#include "SerialSettings.h"
#include "Support_Core/Result.h"

namespace Intakor {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and configures the port. Refused settings (a speed outside the
  // terminal rates, data bits outside 5-8, one and a half stop bits) and
  // every system error come back as an Error naming the cause.
  Support::Status open(const SerialSettings& settings);

  // Reads what is available into `buffer`: the number of bytes, 0 at end of
  // input (nothing arrived within the read time-out, or the stop was
  // requested), or an Error (the device went away, ...).
  Support::Result<std::size_t> read(char* buffer, std::size_t size, std::stop_token stop = {});

  void close();
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  int timeout_ms_ = 1000;
};

}  // namespace Intakor
