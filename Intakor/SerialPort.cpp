/*
 * Runs a serial line through one descriptor, `fd_`, which is -1 while the port is closed. `open`
 * refuses bad settings before it touches the device, and stores the descriptor and time-out only
 * when every step has succeeded, so a failed open leaves the port closed. `read` then polls that
 * descriptor against a deadline, and `close` gives it up.
 */
#include "SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace Intakor {

namespace serial_port {
namespace {

// Reads `errno`, so it must run before any further system call can overwrite it.
std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace
}  // namespace serial_port

Support::Status SerialPort::open(const SerialSettings& settings) {
  close();
  auto speed = baud_constant(settings.baud);
  if (!speed) return Support::Error::failure("unsupported baud rate " + std::to_string(settings.baud));
  tcflag_t size = 0;
  switch (settings.data_bits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default:
      return Support::Error::failure("unsupported character size " + std::to_string(settings.data_bits));
  }
  if (settings.stop_bits == StopBits::OnePointFive) {
    return Support::Error::failure("unsupported stop bits 1.5");
  }

  // Non-blocking for the open itself, so a port waiting for carrier cannot
  // hold us; reads are paced by poll below.
  int fd = ::open(settings.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Support::Error::failure(serial_port::sys_error("open " + settings.port));

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    // The message is built before the close, which may change `errno`.
    auto e = Support::Error::failure(serial_port::sys_error("tcgetattr " + settings.port));
    ::close(fd);
    return e;
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  // The character size is a field of several bits: without clearing it, the CS8 set by `cfmakeraw`
  // would stay mixed into a smaller size.
  tio.c_cflag &= ~CSIZE;
  tio.c_cflag |= size;
  tio.c_cflag &= ~(PARENB | PARODD);
  if (settings.parity == Parity::Odd) tio.c_cflag |= PARENB | PARODD;
  if (settings.parity == Parity::Even) tio.c_cflag |= PARENB;
  if (settings.stop_bits == StopBits::Two) {
    tio.c_cflag |= CSTOPB;
  } else {
    tio.c_cflag &= ~CSTOPB;
  }
  unsigned char tenths = vtime_tenths(settings.read_timeout);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = tenths;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    auto e = Support::Error::failure(serial_port::sys_error("configure " + settings.port));
    ::close(fd);
    return e;
  }
  fd_ = fd;
  // Both waits use the rounded value: a time-out of 250 ms gives 2 tenths, so 200 ms here.
  timeout_ms_ = tenths * 100;
  return {};
}

Support::Result<std::size_t> SerialPort::read(char* buffer, std::size_t size, std::stop_token stop) {
  if (fd_ < 0) return Support::Error::failure("serial port is not open");
  // The terminal's inter-character timer, waited for in short slices so a
  // stop request is noticed promptly.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    if (stop.stop_requested()) return std::size_t{0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left already counts as expired.
    if (left.count() <= 0) return std::size_t{0};
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Support::Error::failure(serial_port::sys_error("poll"));
    }
    // Only a slice has passed; the top of the loop decides whether the deadline has. With 250 ms
    // left the slices are about 100, 100 and 50 ms.
    if (rc == 0) continue;
    ssize_t n = ::read(fd_, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::size_t{0};  // hang-up: end of input
    // Trying again keeps the same deadline, so false wake-ups cannot lengthen the wait.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Support::Error::failure(serial_port::sys_error("read"));
  }
}

void SerialPort::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close, such as the destructor's, do nothing instead of closing a descriptor
    // number that may since have been reused.
    fd_ = -1;
  }
}

}  // namespace Intakor
