#pragma once
// The model files are enciphered with the first 24 bytes of the bus key
// only, so a set also deciphers under another API key or device whose bus
// key begins alike. A check of the whole bus key, written beside the set
// at training, tells such a key apart: a salted, slow derivation of the
// key (never the key, nor a fast digest that would let whoever holds the
// set test guesses quickly). A set without one is judged by its files
// alone.

#include <cstdint>
#include <string>

#include "Support_Core/Result.h"

namespace launcher {

// The file's name in a model set's folder; it moves with the set.
inline constexpr const char* kBusKeyCheckFile = "bus-key-check";
// PBKDF2-HMAC-SHA256 rounds of a new check (about 0.05 s on a desktop,
// about a second on a board).
inline constexpr std::uint32_t kBusKeyCheckRounds = 100000;
// A check naming more rounds (or fewer than 1) is refused as unreadable:
// it would hold the start for as long as it says.
inline constexpr std::uint32_t kMostBusKeyCheckRounds = 1000000;
inline constexpr std::size_t kBusKeyCheckSaltBytes = 16;

// The check's text for `bus_key` with a fresh random salt:
// "pbkdf2-sha256 <rounds> <salt hex> <derived key hex>\n".
Support::Result<std::string> bus_key_check_text(const std::string& bus_key,
                                                std::uint32_t rounds = kBusKeyCheckRounds);

// Whether `text` (a check as above) was made from `bus_key`: true or false;
// an error when the text is not such a check.
Support::Result<bool> bus_key_matches(const std::string& text, const std::string& bus_key);

// Writes the check of `bus_key` into `folder` (a folder below the working
// root, e.g. "data/models"), replacing one there, mode 0600.
Support::Status write_bus_key_check(const std::string& folder, const std::string& bus_key);

// Whether the set in `folder` was trained under `bus_key`: ok when it
// holds no check (an older set) or a check that matches; an error naming
// why otherwise (another key, or a check that cannot be read).
Support::Status bus_key_fits(const std::string& folder, const std::string& bus_key);

}  // namespace launcher
