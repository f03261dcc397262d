#pragma once
// The bus cipher: Blowfish in ECB mode with zero padding, keyed with the bus
// key. Every program of the agent and the outside readers of the bus speak
// exactly this form, weak as it is (equal blocks look equal, trailing zero
// bytes of a value are lost): it must not change.
//
// Keys are 1 to 56 bytes. A key outside that range cannot come from the bus
// key derivation; it ends the process with status 2 and a message on
// standard error rather than enciphering with a key nobody else can match.
//
// A value goes through OpenSSL's EVP interface in one call (Blowfish from
// OpenSSL 3's legacy provider, loaded into a library context of the cipher's
// own). Where that provider cannot be loaded, a built-in block loop gives the
// same bytes; standard error says so once.

#include <string>
#include <vector>

namespace SafeRedis {

inline constexpr std::size_t kBlowfishBlock = 8;
inline constexpr std::size_t kBlowfishMaxKey = 56;

// True when values go through EVP, false on the built-in fall-back.
bool bus_cipher_uses_evp();

// Consecutive 8-byte blocks of `data`; a short last block is filled up with
// zero bytes; empty input gives no block.
std::vector<std::string> chunk_slice(const std::string& data);

// Enciphers every block of chunk_slice(plain_data) on its own and joins them:
// 8 * ceil(n / 8) bytes for n plain bytes, empty for empty input.
std::string Custom_encrypt(const std::string& key, const std::string& plain_data);

// Deciphers every block (a short last block is zero-filled first) and joins
// them; only the last block is cut at its first zero byte. Zero bytes in
// earlier blocks stay. Data enciphered under another key comes back as
// meaningless bytes; nothing can detect that.
std::string Custom_decrypt(const std::string& key, const std::string& encrypted_data);

}  // namespace SafeRedis
