// The serial line framing on any byte stream cut into any reads: the first
// byte picks the read sizes. Every line handed on holds no line feed and
// stays within the bound; the lines and the verdict do not depend on how
// the stream was cut; and, unless the stream was refused, no byte is lost:
// the lines with their line ends give back the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "LineReader.h"

namespace {

struct Framed {
  std::vector<std::string> lines;
  bool refused = false;
};

// Feeds `stream` in pieces of `chunk` bytes (all at once when 0).
Framed frame(std::string_view stream, std::size_t chunk) {
  Framed out;
  Intakor::LineReader reader;
  auto on_line = [&out](std::string line) {
    QVX_FUZZ_CHECK(line.find('\n') == std::string::npos, "a line holds no line feed");
    QVX_FUZZ_CHECK(line.size() < Intakor::LineReader::kMaxLine, "a line stays within the bound");
    out.lines.push_back(std::move(line));
  };
  if (chunk == 0) chunk = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    if (!reader.feed(stream.substr(at, chunk), on_line).ok()) {
      out.refused = true;
      return out;
    }
  }
  reader.finish(on_line);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 17;  // 0: one read
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Long lines from short inputs: a 0xff byte stands for a run of bytes
  // without a line feed, enough to cross the bound in a few of them.
  // At most five runs: enough to pass the bound, and one buffer kept from
  // input to input (large blocks are slow to get under the sanitizer).
  static std::string expanded;
  expanded.clear();
  int runs = 0;
  for (char c : stream) {
    if (static_cast<unsigned char>(c) == 0xff && runs++ < 5) {
      expanded.append(Intakor::LineReader::kMaxLine / 4 + 1, 'x');
    } else {
      expanded.push_back(c);
    }
  }

  // Reads of a few bytes on a long stream would only make the run slow.
  const std::size_t cut_at = std::max(chunk, expanded.size() / 256);
  const Framed whole = frame(expanded, 0);
  const Framed cut = frame(expanded, cut_at);
  QVX_FUZZ_CHECK(whole.refused == cut.refused, "the verdict does not depend on the reads");
  if (whole.refused) return 0;
  QVX_FUZZ_CHECK(whole.lines == cut.lines, "the lines do not depend on the reads");

  // Put the stream back together: each line ends in "\n" or "\r\n" as it
  // came, the last one possibly in nothing.
  std::size_t at = 0;
  for (std::size_t i = 0; i < whole.lines.size(); ++i) {
    const std::string& line = whole.lines[i];
    QVX_FUZZ_CHECK(expanded.compare(at, line.size(), line) == 0, "a line is the stream's bytes");
    at += line.size();
    if (at < expanded.size() && expanded[at] == '\r' && at + 1 < expanded.size() &&
        expanded[at + 1] == '\n') {
      at += 2;
    } else if (at < expanded.size() && expanded[at] == '\n') {
      at += 1;
    } else {
      // Only the last line may end without a line feed (a carriage return
      // before the end of input is dropped with it).
      QVX_FUZZ_CHECK(i + 1 == whole.lines.size(), "only the last line lacks a line feed");
      if (at < expanded.size() && expanded[at] == '\r') at += 1;
    }
  }
  QVX_FUZZ_CHECK(at == expanded.size(), "no byte of the stream is lost");
  return 0;
}
