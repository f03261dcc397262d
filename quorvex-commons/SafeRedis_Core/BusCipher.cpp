#include "SafeRedis_Core/BusCipher.h"

#include <openssl/blowfish.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>

#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace bus_cipher {
namespace {

// EVP takes lengths as int: longer values go through in pieces of this size
// (a multiple of the block).
constexpr std::size_t kEvpPiece = 1 << 20;

void check_key(const std::string& key) {
  if (key.empty() || key.size() > kBlowfishMaxKey) {
    Support::exit_with_message(
        2, "bus cipher: the bus key must be 1 to 56 bytes long, got " +
               std::to_string(key.size()) + " (no API key and no network hardware address?)");
  }
}

// Blowfish lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own, so the default context (and what the rest of the
// process fetches from it) stays as it is. Null when the provider or the
// cipher cannot be had; then the built-in schedule below does the work.
// Fetched once and kept until the process ends.
const EVP_CIPHER* evp_blowfish() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = context != nullptr ? OSSL_PROVIDER_load(context, "legacy") : nullptr;
    EVP_CIPHER* found = legacy != nullptr ? EVP_CIPHER_fetch(context, "BF-ECB", nullptr) : nullptr;
    if (found == nullptr) {
      ERR_clear_error();
      std::fputs("bus cipher: OpenSSL's legacy provider is not available; using the built-in Blowfish\n",
                 stderr);
      std::fflush(stderr);
    }
    return found;
  }();
  return cipher;
}

// One EVP context per thread and direction, keyed with the key of its last
// call: the programs use one bus key, so the costly Blowfish schedule is set
// up once per thread instead of once per value.
struct KeyedContext {
  EVP_CIPHER_CTX* context = nullptr;
  std::string key;
  KeyedContext() = default;
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;
  ~KeyedContext() { EVP_CIPHER_CTX_free(context); }
};

// Runs whole blocks in place through EVP; false when OpenSSL refused.
bool run_evp(const EVP_CIPHER* cipher, const std::string& key, unsigned char* bytes, std::size_t size,
             bool encrypt) {
  thread_local KeyedContext keyed[2];
  KeyedContext& k = keyed[encrypt ? 1 : 0];
  const int enc = encrypt ? 1 : 0;
  if (k.context == nullptr && (k.context = EVP_CIPHER_CTX_new()) == nullptr) return false;
  if (k.key != key) {
    k.key.clear();
    const OSSL_PARAM none[] = {OSSL_PARAM_END};
    if (EVP_CipherInit_ex2(k.context, cipher, nullptr, nullptr, enc, none) != 1 ||
        EVP_CIPHER_CTX_set_key_length(k.context, static_cast<int>(key.size())) != 1 ||
        EVP_CipherInit_ex2(k.context, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nullptr, enc, nullptr) != 1) {
      return false;
    }
    EVP_CIPHER_CTX_set_padding(k.context, 0);
    k.key = key;
  }
  // ECB has no chaining state, padding is off and every call hands whole
  // blocks: nothing stays buffered between values, so the context goes on to
  // the next value as it is, with no re-initialisation and no final step.
  for (std::size_t at = 0; at < size; at += kEvpPiece) {
    const int piece = static_cast<int>(std::min(kEvpPiece, size - at));
    int written = 0;
    if (EVP_CipherUpdate(k.context, bytes + at, &written, bytes + at, piece) != 1 || written != piece) {
      k.key.clear();
      return false;
    }
  }
  return true;
}

// The same blocks through the low-level schedule, keyed anew at every call.
void run_schedule(const std::string& key, unsigned char* bytes, std::size_t size, bool encrypt) {
  BF_KEY ks;
  BF_set_key(&ks, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  for (std::size_t at = 0; at < size; at += kBlowfishBlock) {
    unsigned char block[kBlowfishBlock];
    std::copy(bytes + at, bytes + at + kBlowfishBlock, block);
    BF_ecb_encrypt(block, bytes + at, &ks, encrypt ? BF_ENCRYPT : BF_DECRYPT);
  }
}

// Works on one output buffer of the final size, so a large value costs its
// own size once more, not a string object per 8 bytes.
std::string run_blocks(const std::string& key, const std::string& data, bool encrypt) {
  if (data.empty()) return {};
  check_key(key);
  std::string out((data.size() + kBlowfishBlock - 1) / kBlowfishBlock * kBlowfishBlock, '\0');
  std::copy(data.begin(), data.end(), out.begin());  // the zero fill of the last block stays
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (const EVP_CIPHER* cipher = evp_blowfish()) {
    if (run_evp(cipher, key, bytes, out.size(), encrypt)) return out;
    // OpenSSL refused part way: start again from the plain bytes.
    ERR_clear_error();
    std::fill(out.begin(), out.end(), '\0');
    std::copy(data.begin(), data.end(), out.begin());
  }
  run_schedule(key, bytes, out.size(), encrypt);
  return out;
}

}  // namespace
}  // namespace bus_cipher

bool bus_cipher_uses_evp() { return bus_cipher::evp_blowfish() != nullptr; }

std::vector<std::string> chunk_slice(const std::string& data) {
  std::vector<std::string> blocks;
  blocks.reserve((data.size() + kBlowfishBlock - 1) / kBlowfishBlock);
  for (std::size_t at = 0; at < data.size(); at += kBlowfishBlock) {
    std::string block = data.substr(at, kBlowfishBlock);
    block.resize(kBlowfishBlock, '\0');
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::string Custom_encrypt(const std::string& key, const std::string& plain_data) {
  return bus_cipher::run_blocks(key, plain_data, true);
}

std::string Custom_decrypt(const std::string& key, const std::string& encrypted_data) {
  std::string out = bus_cipher::run_blocks(key, encrypted_data, false);
  if (out.empty()) return out;
  const std::size_t last = out.size() - kBlowfishBlock;
  auto zero = out.find('\0', last);
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

}  // namespace SafeRedis
