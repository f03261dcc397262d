#pragma once
// The image of an inspection result on its way to the store: strict base64
// decoding, JPEG decoding and re-encoding, the staging file and its removal,
// and the double-quoted form of a text for progress lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace Dispatra {

// The staging folder and file, relative to the agent root.
inline constexpr const char* kStagingDir = "data/CV/toPortello";
inline constexpr const char* kStagingFile = "data/CV/toPortello/temp.jpeg";
inline constexpr int kJpegQuality = 75;
// A result's image text beyond this is refused before decoding.
inline constexpr std::size_t kMaxImageBase64Bytes = 48u * 1024u * 1024u;
// Images with more pixels than this are refused before decompression
// (three bytes a pixel are held while re-encoding).
inline constexpr std::size_t kMaxImagePixels = 40u * 1000u * 1000u;

// Support::decode_base64 of a text of at most kMaxImageBase64Bytes.
Support::Result<std::vector<unsigned char>> decode_base64(std::string_view text);

// Decodes `jpeg` (colour or grey) and encodes it again as JPEG at `quality`.
// Any warning of the decoder (a truncated or damaged scan, which it would
// fill in) is an error that carries the decoder's text.
Support::Result<std::vector<unsigned char>> reencode_jpeg(const std::vector<unsigned char>& jpeg,
                                                          int quality = kJpegQuality);

// `text` in double quotes: '"' and '\' escaped with '\', "\n", "\r", "\t"
// written so, other control bytes as "\xHH"; other bytes kept.
std::string quote_q(std::string_view text);

// Writes `bytes` to `file` (mode 0644 before the process mask), creating the
// folders above it. The error names the path.
Support::Status write_staging_file(const std::string& file, const std::vector<unsigned char>& bytes);
// Removes everything inside `dir` (not `dir` itself); a missing folder is fine.
void empty_folder(const std::string& dir);

}  // namespace Dispatra
