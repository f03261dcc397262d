#pragma once
// The bus key: derived at run time from the API key and the device id, stored
// nowhere. Every program of the agent derives the same text on the same
// machine, so what one enciphers (bus traffic, model files) another can read.
// The key is a secret: it is never printed or logged.

#include <array>
#include <string>

namespace SafeRedis {

inline constexpr std::size_t kBusKeyMaxLength = 56;

// The cutting rule of the derivation: the first half is floor(n/2) bytes,
// the second half the rest; each half is cut again into floor(h/2) bytes and
// the rest. Always four parts, some possibly empty. Counts bytes.
std::array<std::string, 4> cut_in_four(const std::string& text);

// The bus key for API key `pk` and device id `mac`: at most 56 bytes; empty
// only when both inputs are empty. The layout is fixed for good (see the
// definition): model files on disk and every program depend on it.
std::string generate_key(const std::string& pk, const std::string& mac);

// Interleaves the two halves of `unique_key` (cut at floor(n/2); the second
// is one byte longer for odd n): first half's byte, second half's byte, ...,
// then the unpaired rest of the second half. Same length as the input.
std::string Custom_merge(const std::string& unique_key);

}  // namespace SafeRedis
