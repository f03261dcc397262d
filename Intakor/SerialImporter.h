#pragma once
// The serial importer: reads text lines from a serial port, one JSON payload
// a line, and hands each to the payload road. It never gives up: a port
// that is missing, refused or gone is tried again after a stepped pause, and
// a silence longer than the read time-out simply reopens the port.

#include <functional>
#include <stop_token>
#include <string>

#include "SerialSettings.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Result.h"

namespace Intakor {

class SerialImporter {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  // `settings` as mapped by getSerialConfiguration.
  SerialImporter(SerialSettings settings, LineHandler handler, Support::Sleeper& sleeper);

  // Connections one after the other until `stop`. After a failed one:
  // "Failed to connect to port: %s | Error:%v | Reconnecting in %d seconds"
  // and the pause (5 s, 30 s from the 7th failure in a row, 60 s from the
  // 12th, 300 s from the 17th, 3600 s from the 22nd). A connection that ends
  // without error (end of input) reopens at once and starts the schedule
  // over at 5 s.
  void start_serial(std::stop_token stop = {});

  // One connection from open to close: "failed to open serial port: ..."
  // when the open fails; then "Connected to serial port: <port>", every line
  // (an empty one too) to the handler, and "scanner error: ..." when a line
  // is too long or the read fails. End of input returns success.
  Support::Status listenSerial(std::stop_token stop = {});

 private:
  SerialSettings settings_;
  LineHandler handler_;
  Support::Sleeper& sleeper_;
};

}  // namespace Intakor
