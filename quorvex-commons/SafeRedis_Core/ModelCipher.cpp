/*
 * Enciphers and deciphers model content with OpenSSL under a key cut from the bus key. Both
 * directions meet in aes192_cfb128 and differ there only by a flag; its callers put the random IV
 * in front of the cipher text or take it off again. Encrypt_gcm and Decrypt_gcm fetch the bus key
 * from the process values, so those must be set first. Key and library failures come back as an
 * Error, while a failed random source or too short an input ends the process.
 */
#include "SafeRedis_Core/ModelCipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>
#include <memory>

#include "SafeRedis_Core/ModelFile.h"
#include "SafeRedis_Core/ProcessValues.h"
#include "Support_Core/Clock.h"
#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace model_cipher {
namespace {

std::string openssl_error() {
  // Takes the oldest entry off this thread's error queue; an empty queue, as when only a length
  // check failed, gives "unknown error".
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Support::Result<std::string> model_key(const std::string& bus_key) {
  if (bus_key.size() < kModelKeyLength) {
    return Support::Error::failure("model cipher: the bus key has " +
                                   std::to_string(bus_key.size()) +
                                   " bytes, 24 are needed (API key too short, or no network "
                                   "hardware address)");
  }
  return bus_key.substr(0, kModelKeyLength);
}

std::string local_stamp() {
  std::time_t t = std::chrono::system_clock::to_time_t(Support::system_clock().now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace
}  // namespace model_cipher

// Runs the same length test as the cipher and discards the key, so the two cannot disagree.
Support::Status check_model_key(const std::string& bus_key) {
  auto key = model_cipher::model_key(bus_key);
  if (!key) return key.error();
  return {};
}

Support::Result<std::string> aes192_cfb128(const std::string& key, const std::string& iv,
                                           const std::string& data, bool encrypt) {
  // OpenSSL gets bare pointers below and reads 24 and 16 bytes through them, so a shorter string
  // would be read past its end.
  if (key.size() != kModelKeyLength || iv.size() != kModelIvLength) {
    return Support::Error::failure("model cipher: AES-192 needs a 24-byte key and a 16-byte IV");
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_192_cfb128(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return Support::Error::failure("model cipher: " + model_cipher::openssl_error());
  }
  std::string out(data.size(), '\0');
  int written = 0;
  if (!data.empty() &&
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1) {
    return Support::Error::failure("model cipher: " + model_cipher::openssl_error());
  }
  // CFB works as a stream cipher, so no padding is added: 5 bytes in must give 5 bytes out, and
  // the sum is checked against that.
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written,
                         &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != data.size()) {
    return Support::Error::failure("model cipher: " + model_cipher::openssl_error());
  }
  return out;
}

Support::Result<std::string> encrypt_model_bytes(const std::string& bus_key,
                                                 const std::string& input_bytes) {
  auto key = model_cipher::model_key(bus_key);
  if (!key) return key.error();
  std::string iv(kModelIvLength, '\0');
  // A fresh IV per call matters: under the same key and IV, texts that begin alike would give
  // cipher texts that begin alike.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    Support::exit_with_message(2, "model cipher: the random source failed: " + model_cipher::openssl_error());
  }
  auto body = aes192_cfb128(key.value(), iv, input_bytes, true);
  if (!body) return body.error();
  return iv + body.value();
}

Support::Result<std::string> decrypt_model_bytes(const std::string& bus_key,
                                                 std::string input_bytes) {
  // The key is tested before the length, so with a short bus key even a short input returns an
  // Error instead of ending the process.
  auto key = model_cipher::model_key(bus_key);
  if (!key) return key.error();
  if (input_bytes.size() < kModelIvLength) {
    Support::exit_with_message(2, model_cipher::local_stamp() + " Text is too short");
  }
  const std::string iv = input_bytes.substr(0, kModelIvLength);
  input_bytes.erase(0, kModelIvLength);
  return aes192_cfb128(key.value(), iv, input_bytes, false);
}

Support::Result<std::string> Encrypt_gcm(const std::string& input_bytes) {
  return encrypt_model_bytes(derived_bus_key(), input_bytes);
}

Support::Result<std::string> Decrypt_gcm(std::string input_bytes) {
  return decrypt_model_bytes(derived_bus_key(), std::move(input_bytes));
}

}  // namespace SafeRedis
