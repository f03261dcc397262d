#pragma once
// Serial port settings: what the configuration asks for, mapped onto what a
// port can be opened with, and the line speeds Linux terminals support.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <termios.h>

namespace Intakor {

enum class Parity { None, Odd, Even };
enum class StopBits { One, OnePointFive, Two };

struct SerialSettings {
  std::string port;
  int baud = 9600;
  std::chrono::milliseconds read_timeout{1000};
  int data_bits = 8;
  Parity parity = Parity::None;
  StopBits stop_bits = StopBits::One;
};

// The settings a port gets when the configuration says nothing usable.
SerialSettings getDefaultSettings();

// The mapped settings and the warnings of every value that fell back.
struct SerialConfiguration {
  SerialSettings settings;
  std::vector<std::string> warnings;  // each ends in a newline
};

// Maps the configured values: stop bits exactly 1, 1.5 or 2 (else 1);
// parity odd/even/none in any letter case (else none); baud rate, data bits
// and read time-out below 1 fall back to 9600, 8 and 1000 ms. Values of 1 or
// more are taken as they are, even those no port accepts (the open then
// fails and is retried).
SerialConfiguration getSerialConfiguration(const std::string& port, int baud,
                                           const std::string& parity, int dataBits,
                                           double stopBits, int readTimeoutMs);

// The termios speed constant of `baud`, for exactly the 30 rates of the
// Linux terminal interface (50 ... 4000000); nothing for any other rate.
std::optional<speed_t> baud_constant(int baud);

// The inter-character timer in tenths of a second: read_timeout / 100 ms,
// at least 1 and at most 255.
unsigned char vtime_tenths(std::chrono::milliseconds read_timeout);

}  // namespace Intakor
