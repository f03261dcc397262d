/*
 * Cuts incoming chunks at line feeds and carries the unfinished tail in pending_ from one feed to
 * the next. Completed lines go to the handler before feed returns; finish comes last and flushes
 * the tail.
 */
#include "LineReader.h"

namespace Intakor {

namespace line_reader {
namespace {

std::string drop_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Support::Error too_long() {
  return Support::Error::failure("line longer than " + std::to_string(LineReader::kMaxLine) +
                                 " bytes");
}

}  // namespace
}  // namespace line_reader

Support::Status LineReader::feed(std::string_view bytes, const LineHandler& on_line) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // The line feed still to come counts too: 65535 bytes may wait here, 65536 may not.
      if (pending_.size() + bytes.size() >= kMaxLine) return line_reader::too_long();
      pending_.append(bytes);
      return {};
    }
    // pending_ + bytes[0..lf] is one line including its line feed.
    if (pending_.size() + lf + 1 > kMaxLine) return line_reader::too_long();
    pending_.append(bytes.substr(0, lf));
    on_line(line_reader::drop_cr(std::move(pending_)));
    // A moved-from string has unspecified content, so empty it before the next line builds on it.
    pending_.clear();
    bytes.remove_prefix(lf + 1);
  }
  return {};
}

void LineReader::finish(const LineHandler& on_line) {
  if (!pending_.empty()) on_line(line_reader::drop_cr(std::move(pending_)));
  pending_.clear();
}

}  // namespace Intakor
