/*
 * Builds one comma-separated record in memory first and writes it in a single step, so that the
 * lock is held just for the write and the flush.
 */
#include "rootcause/federated/StatusLine.h"

#include <chrono>
#include <mutex>
#include <string>

namespace Analyra::federated {

void printAPIStatus(std::ostream& out, const Support::Clock& clock, std::string_view api,
                    std::string_view requestDetail, long apiStatus, std::string_view payLoadDetail) {
  static std::mutex lineMutex;
  // Read before the lock is taken, so lines from concurrent callers can land out of time order.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  std::string line = std::to_string(static_cast<long long>(ms));
  line += ',';
  line += api;
  line += ',';
  line += requestDetail;
  line += ',';
  line += std::to_string(apiStatus);
  line += ',';
  line += payLoadDetail;
  line += '\n';
  std::lock_guard lock(lineMutex);
  out << line << std::flush;
}

}  // namespace Analyra::federated
