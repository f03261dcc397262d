/*
 * Keeps a serial line open and turns its bytes into lines for the handler. start_serial is the
 * outer loop that counts failures and paces the retries; listenSerial handles one connection and
 * reports how it ended. Handler calls run inside the read loop, so a slow handler delays the next
 * read.
 */
#include "SerialImporter.h"

#include <vector>

#include "LineReader.h"
#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "ReconnectSchedule.h"
#include "SerialPort.h"

namespace Intakor {

SerialImporter::SerialImporter(SerialSettings settings, LineHandler handler,
                               Support::Sleeper& sleeper)
    : settings_(std::move(settings)), handler_(std::move(handler)), sleeper_(sleeper) {}

void SerialImporter::start_serial(std::stop_token stop) {
  int failures = 0;
  std::chrono::seconds pause = kSerialFirstPause;
  while (!stop.stop_requested()) {
    // Uses the failures before this attempt: counts 0 to 5 keep 5 s, so the seventh failure in a
    // row is the first to wait 30 s.
    pause = serial_retry_pause(failures, pause);
    Support::Status st = listenSerial(stop);
    // Comes before the status check, so a connection ended by stop is neither logged as failed nor
    // counted.
    if (stop.stop_requested()) return;
    if (!st.ok()) {
      Logger::Info(/* one line, printf-style */ std::string("Failed to connect to port: ") +
                   Logger::outside_text(settings_.port) + " | Error:" +
                   Logger::outside_text(st.error().text) + " | Reconnecting in " +
                   std::to_string(pause.count()) + " seconds");
      if (!sleeper_.sleep_for(pause, stop)) return;
      ++failures;
    } else {
      // A good connection ends a run of failures: the next failure waits
      // the first pause again, not whatever the run had grown to.
      failures = 0;
      pause = kSerialFirstPause;
    }
  }
}

Support::Status SerialImporter::listenSerial(std::stop_token stop) {
  SerialPort port;
  if (auto st = port.open(settings_); !st.ok()) {
    return Support::Error::failure("failed to open serial port: " + st.error().text);
  }
  Logger::Info(std::string("Connected to serial port: ") + Logger::outside_text(settings_.port));
  // Lives across reads, because a line can begin in one chunk and end in a later one; a new
  // connection starts with a fresh reader.
  LineReader lines;
  auto deliver = [&](std::string line) { handler_(line); };
  std::vector<char> buffer(4096);
  for (;;) {
    auto n = port.read(buffer.data(), buffer.size(), stop);
    if (!n.ok()) return Support::Error::failure("scanner error: " + n.error().text);
    if (n.value() == 0) break;  // end of input
    auto st = lines.feed(std::string_view(buffer.data(), n.value()), deliver);
    if (!st.ok()) return Support::Error::failure("scanner error: " + st.error().text);
  }
  // Reached only at end of input; the error returns above leave without it, so what the reader
  // still holds is then not delivered.
  lines.finish(deliver);
  return {};
}

}  // namespace Intakor
