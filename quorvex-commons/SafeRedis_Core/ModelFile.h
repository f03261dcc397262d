#pragma once
// Reading the learning engine's model files: the matrix text inside the
// model-file cipher, checked strictly and against the shape the reader
// expects. The engine loads its models with it; the launcher checks with it,
// before it decides between training and execution, that the models on disk
// fit the configuration and the key.
//
// Matrix text: per row "[" + the values in "%f" form joined by "," + "]",
// nothing between rows, no final newline; the whole text is enciphered with
// the model-file cipher (16-byte IV + cipher text of the same length).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Support_Core/Result.h"

namespace SafeRedis {

using ModelMatrix = std::vector<std::vector<float>>;

// Largest model file read: a model of 1500 window values for 50 channels is
// about 1 MB of text.
inline constexpr std::size_t kMaxModelFileBytes = 64u * 1024u * 1024u;

// The strict read of a deciphered text: a sequence of "[v,...]" rows where
// every v is a "%f" number, "NaN", "+Inf" or "-Inf". Anything else (the
// meaningless text of a wrong key or a damaged file) is an error.
Support::Result<ModelMatrix> parse_model_text(std::string_view text);

// Whether `bus_key` can key the model-file cipher: an error ("model cipher:
// the bus key has 13 bytes, 24 are needed ...") when it is shorter than 24
// bytes. (Defined beside the cipher, which gives the same error.)
Support::Status check_model_key(const std::string& bus_key);

// Reads, deciphers and strictly parses `path`, then checks its shape:
// `rows` rows (any count when negative) of `cols` values each. Errors name
// the file: "model file <path> is missing", "... unreadable: wrong key or
// damaged", "... has the wrong shape: ...". Never ends the process (a file
// shorter than the cipher's IV is "unreadable").
Support::Result<ModelMatrix> read_model_file(const std::string& path, const std::string& bus_key,
                                             long rows, long cols);

}  // namespace SafeRedis
