#pragma once
// The model-file cipher. Despite the names of the two routines (kept as every
// program knows them) this is AES-192 in CFB mode with 128-bit feedback and
// no authentication tag: a damaged file or one written under another key
// deciphers to meaningless bytes of the same length.
//
// Content layout: a 16-byte random IV, then the cipher text, as long as the
// plain text. No header, length or padding. The key is the first 24 bytes of
// the bus key, in both crypto modes.

#include <string>

#include "Support_Core/Result.h"

namespace SafeRedis {

inline constexpr std::size_t kModelIvLength = 16;
inline constexpr std::size_t kModelKeyLength = 24;

// Enciphers `input_bytes` under the bus key: 16 + n bytes, with a fresh IV
// from the system's cryptographic random source (its failure ends the
// process with status 2). Error when the bus key is shorter than 24 bytes.
Support::Result<std::string> Encrypt_gcm(const std::string& input_bytes);

// Deciphers content made by Encrypt_gcm (in place over the given buffer,
// which is returned without its IV). Input shorter than 16 bytes writes
// "<date> <time> Text is too short" to standard error and ends the process
// with status 2; exactly 16 bytes give empty text. Error when the bus key is
// shorter than 24 bytes.
Support::Result<std::string> Decrypt_gcm(std::string input_bytes);

// The same two with an explicit bus key (its first 24 bytes are used).
Support::Result<std::string> encrypt_model_bytes(const std::string& bus_key,
                                                 const std::string& input_bytes);
Support::Result<std::string> decrypt_model_bytes(const std::string& bus_key,
                                                 std::string input_bytes);

// AES-192-CFB128 of `data` with a 24-byte key and 16-byte IV (either
// direction); Error on wrong key or IV sizes or a library failure.
Support::Result<std::string> aes192_cfb128(const std::string& key, const std::string& iv,
                                           const std::string& data, bool encrypt);

}  // namespace SafeRedis
