#pragma once
// The wire form of a float table (a signature or a stats table): its JSON
// text with every value in the shortest form that reads back as the same
// 32-bit float, compressed with zlib at level 7 (no preset dictionary),
// then standard padded base64. Decoding reverses the three steps.

#include <cstddef>
#include <string>
#include <string_view>

#include "Support_Core/Result.h"
#include "rootcause/fileIO/PacketValues.h"

namespace Analyra::federated {

using fileIO::FloatTable;

inline constexpr int kZlibLevel = 7;
// An inflated table longer than the store reads a table text (a full
// 50-channel signature of 30 values is about 20 kB) is refused.
inline constexpr std::size_t kMaxTableBytes = fileIO::kMaxTableTextBytes;

// [[1.5,2],[3,4]]: std::to_chars of each float, so 2.0f is "2" and 0.1f
// "0.1". Error: a value that is not finite.
Support::Result<std::string> tableJson(const FloatTable& table);

// The zlib stream (RFC 1950) of `text` at kZlibLevel.
Support::Result<std::string> compress(std::string_view text);

// The text of one whole zlib stream. Errors: a damaged or cut stream,
// bytes after its end, and an inflated text longer than `maxBytes`.
Support::Result<std::string> decompress(std::string_view bytes, std::size_t maxBytes = kMaxTableBytes);

// base64(compress(tableJson(table))).
Support::Result<std::string> encodeTable(const FloatTable& table);

// The table of an encoded text: base64, inflate (at most kMaxTableBytes),
// then the bounded JSON reader. Callers take a failure as an empty table.
Support::Result<FloatTable> decodeTable(std::string_view text);

}  // namespace Analyra::federated
