/*
 * Carries a float table to text and back with functions that share no state. encodeTable runs
 * tableJson, compress and base64 in turn, decodeTable undoes them from the last to the first, and
 * a step that fails ends the chain with its own error.
 */
#include "rootcause/federated/TableCodec.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "Support_Core/Base64.h"

namespace Analyra::federated {

Support::Result<std::string> tableJson(const FloatTable& table) {
  std::string out = "[";
  // Large enough for the shortest form of a 32-bit float, so the conversion's error code is not
  // looked at below.
  char buf[64];
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (r) out += ',';
    out += '[';
    for (std::size_t k = 0; k < table[r].size(); ++k) {
      const float v = table[r][k];
      if (!std::isfinite(v)) return Support::Error::failure("table value that is not finite");
      if (k) out += ',';
      const auto done = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, done.ptr);
    }
    out += ']';
  }
  out += ']';
  return out;
}

Support::Result<std::string> compress(std::string_view text) {
  // compressBound adds a margin to the length; staying within half the range keeps that sum from
  // wrapping and the casts from cutting.
  if (text.size() > std::numeric_limits<uLong>::max() / 2)
    return Support::Error::failure("compress: text too long");
  // Goes in as the capacity of the buffer and comes back as the bytes written, hence the resize at
  // the end.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                           static_cast<uLong>(text.size()), kZlibLevel);
  if (rc != Z_OK) return Support::Error::failure("compress: zlib error " + std::to_string(rc));
  out.resize(size);
  return out;
}

Support::Result<std::string> decompress(std::string_view bytes, std::size_t maxBytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Support::Error::failure("decompress: zlib cannot start");
  std::string out;
  char chunk[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t left = bytes.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && left > 0) {
      const auto n = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
      z.avail_in = n;
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_NEED_DICT ends here as well, so a stream that wants a preset dictionary is refused as
    // damaged. Empty input gives Z_BUF_ERROR on the first pass.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // Z_BUF_ERROR with nothing left to read: the stream was cut short.
      inflateEnd(&z);
      return Support::Error::failure(rc == Z_BUF_ERROR ? "decompress: the stream ends early"
                                                       : "decompress: damaged stream");
    }
    const std::size_t produced = sizeof chunk - z.avail_out;
    // Tested before the append, so out stays within maxBytes however far the stream would inflate;
    // exactly maxBytes still passes.
    if (out.size() + produced > maxBytes) {
      inflateEnd(&z);
      return Support::Error::failure("decompress: more than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(chunk, produced);
  }
  const bool trailing = z.avail_in > 0 || left > 0;
  inflateEnd(&z);
  if (trailing) return Support::Error::failure("decompress: bytes after the end of the stream");
  return out;
}

Support::Result<std::string> encodeTable(const FloatTable& table) {
  auto text = tableJson(table);
  if (!text) return text.error();
  auto packed = compress(text.value());
  if (!packed) return packed.error();
  return Support::encode_base64(packed.value());
}

Support::Result<FloatTable> decodeTable(std::string_view text) {
  auto bytes = Support::decode_base64(text);
  if (!bytes) return bytes.error();
  const std::string packed(bytes.value().begin(), bytes.value().end());
  auto json = decompress(packed);
  if (!json) return json.error();
  // Wraps the text as a JSON string value without parsing it; InterTo2DFloat reads the table out
  // of that text.
  return fileIO::InterTo2DFloat(nlohmann::json(json.value()));
}

}  // namespace Analyra::federated
