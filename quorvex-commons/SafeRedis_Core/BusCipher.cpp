#include "SafeRedis_Core/BusCipher.h"

#include <openssl/blowfish.h>

#include <algorithm>

#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace {

// Keyed anew at every call: the schedule depends only on the key text, and
// keeping no state lets any task call these at any time.
BF_KEY schedule(const std::string& key) {
  if (key.empty() || key.size() > kBlowfishMaxKey) {
    Support::exit_with_message(
        2, "bus cipher: the bus key must be 1 to 56 bytes long, got " +
               std::to_string(key.size()) + " (no API key and no network hardware address?)");
  }
  BF_KEY ks;
  BF_set_key(&ks, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
  return ks;
}

// Works block by block on one output buffer of the final size, so a large
// value costs its own size once more, not a string object per 8 bytes.
std::string run_blocks(const std::string& key, const std::string& data, int direction) {
  if (data.empty()) return {};
  BF_KEY ks = schedule(key);
  std::string out((data.size() + kBlowfishBlock - 1) / kBlowfishBlock * kBlowfishBlock, '\0');
  std::copy(data.begin(), data.end(), out.begin());  // the zero fill of the last block stays
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t at = 0; at < out.size(); at += kBlowfishBlock) {
    unsigned char block[kBlowfishBlock];
    std::copy(bytes + at, bytes + at + kBlowfishBlock, block);
    BF_ecb_encrypt(block, bytes + at, &ks, direction);
  }
  return out;
}

}  // namespace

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
  return run_blocks(key, plain_data, BF_ENCRYPT);
}

std::string Custom_decrypt(const std::string& key, const std::string& encrypted_data) {
  std::string out = run_blocks(key, encrypted_data, BF_DECRYPT);
  if (out.empty()) return out;
  const std::size_t last = out.size() - kBlowfishBlock;
  auto zero = out.find('\0', last);
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

}  // namespace SafeRedis
