#pragma once
// Splits a byte stream into lines: a line ends at a line feed, a carriage
// return just before it is dropped, and a last line without a line feed is
// delivered at the end of input. A line may hold at most kMaxLine bytes, its
// line end included; a longer one is an error that ends the reading.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"

namespace Intakor {

class LineReader {
 public:
  static constexpr std::size_t kMaxLine = 65536;
  using LineHandler = std::function<void(std::string line)>;

  // Takes the next bytes and hands every completed line to `on_line`, in
  // order. After an error the reader must not be fed again.
  Support::Status feed(std::string_view bytes, const LineHandler& on_line);

  // End of input: hands on the unterminated rest, if any.
  void finish(const LineHandler& on_line);

 private:
  std::string pending_;
};

}  // namespace Intakor
