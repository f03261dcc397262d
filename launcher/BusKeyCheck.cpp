/*
 * Turns a bus key into a one-line check and later tells whether a given key made that line.
 * Writing draws a random salt, derives 32 bytes from the key and stores the round count and salt
 * beside the result. Checking parses the line strictly, repeats the derivation with the stored
 * salt and rounds, and compares the outcomes. A key that does not match is a plain false from the
 * text comparison, but becomes an error once a folder is judged.
 */
#include "BusKeyCheck.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Support_Core/FileWrite.h"

namespace launcher {
namespace bus_key_check {
namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
// One SHA-256 output long, so PBKDF2 runs its rounds for a single block.
constexpr std::size_t kDerivedBytes = 32;
// A check is one short line; anything longer is not one.
constexpr std::size_t kMostCheckBytes = 256;

// Two lower-case digits per byte, high half first: 0x3f gives 3 and 15, hence "3f".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

// Takes only what hex() writes, so capitals are refused. "a3" gives 10 * 16 + 3 = 163. Empty text
// succeeds with no bytes, and a failure can leave `out` partly filled, so callers test both the
// result and the size.
bool unhex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = value(text[i]), lo = value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

Support::Result<std::vector<unsigned char>> derive(const std::string& bus_key, const std::vector<unsigned char>& salt,
                                                   std::uint32_t rounds) {
  std::vector<unsigned char> out(kDerivedBytes);
  if (PKCS5_PBKDF2_HMAC(bus_key.data(), static_cast<int>(bus_key.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    return Support::Error::failure("the bus key check cannot be derived");
  }
  return out;
}

// Relative to the working root, and also the name shown in error messages.
std::string check_path(const std::string& folder) {
  return folder.empty() ? std::string(kBusKeyCheckFile) : folder + "/" + kBusKeyCheckFile;
}

}  // namespace
}  // namespace bus_key_check

// The fresh salt makes two texts for the same key differ, so compare through bus_key_matches,
// never text with text. `rounds` is not bounded here: above kMostBusKeyCheckRounds the text is
// made but later refused.
Support::Result<std::string> bus_key_check_text(const std::string& bus_key, std::uint32_t rounds) {
  std::vector<unsigned char> salt(kBusKeyCheckSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Support::Error::failure("no random salt for the bus key check");
  }
  auto derived = bus_key_check::derive(bus_key, salt, rounds);
  if (!derived) return derived.error();
  return std::string(bus_key_check::kScheme) + " " + std::to_string(rounds) + " " + bus_key_check::hex(salt.data(), salt.size()) + " " +
         bus_key_check::hex(derived.value().data(), derived.value().size()) + "\n";
}

Support::Result<bool> bus_key_matches(const std::string& text, const std::string& bus_key) {
  const Support::Error unreadable = Support::Error::failure("the bus key check is not one");
  // The emptiness test must come before back(), which needs at least one character.
  if (text.size() > bus_key_check::kMostCheckBytes || text.empty() || text.back() != '\n') return unreadable;
  std::vector<std::string> words;
  std::string word;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c == ' ') {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(std::move(word));
  // Doubled, leading or trailing blanks yield empty words and so fail this test.
  if (words.size() != 4 || words[0] != bus_key_check::kScheme) return unreadable;
  const std::string& rounds_text = words[1];
  // Seven digits reach at most 9999999, so the sum below cannot overflow 32 bits. Refusing a
  // leading zero also rules out zero rounds.
  if (rounds_text.empty() || rounds_text.size() > 7 || rounds_text[0] == '0') return unreadable;
  std::uint32_t rounds = 0;
  for (char c : rounds_text) {
    if (c < '0' || c > '9') return unreadable;
    rounds = rounds * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (rounds > kMostBusKeyCheckRounds) return unreadable;
  std::vector<unsigned char> salt, expected;
  if (!bus_key_check::unhex(words[2], salt) || salt.size() != kBusKeyCheckSaltBytes || !bus_key_check::unhex(words[3], expected) ||
      expected.size() != bus_key_check::kDerivedBytes) {
    return unreadable;
  }
  auto derived = bus_key_check::derive(bus_key, salt, rounds);
  if (!derived) return derived.error();
  // Takes the same time wherever the bytes differ. Both sides are known to hold kDerivedBytes by
  // now.
  return CRYPTO_memcmp(derived.value().data(), expected.data(), bus_key_check::kDerivedBytes) == 0;
}

Support::Status write_bus_key_check(const std::string& folder, const std::string& bus_key) {
  auto text = bus_key_check_text(bus_key);
  if (!text) return text.error();
  return Support::replace_whole(Support::in_working_root(bus_key_check::check_path(folder)), text.value(), 0600);
}

Support::Status bus_key_fits(const std::string& folder, const std::string& bus_key) {
  auto dir = Support::open_folder(Support::in_working_root(folder.empty() ? "." : folder));
  if (!dir) return dir.error();
  // O_NOFOLLOW makes a symbolic link fail to open. O_NONBLOCK keeps a FIFO without a writer from
  // stalling the start; fstat then turns it away.
  const int fd = ::openat(dir.value(), kBusKeyCheckFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Saved at once, because close() may overwrite errno.
  const int open_errno = errno;
  ::close(dir.value());
  if (fd < 0) {
    if (open_errno == ENOENT) return {};  // an older set: its files alone say whether it fits
    return Support::Error::failure(bus_key_check::check_path(folder) + " cannot be read: " + std::strerror(open_errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Support::Error::failure(bus_key_check::check_path(folder) + " is not a regular file");
  }
  std::string text;
  // The one byte beyond the limit lets an overlong file show itself instead of passing as cut-off
  // text.
  char buf[bus_key_check::kMostCheckBytes + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file; text cut short lacks its final line
    // break and is refused.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > bus_key_check::kMostCheckBytes) break;
  }
  ::close(fd);
  auto matches = bus_key_matches(text, bus_key);
  if (!matches) return Support::Error::failure(bus_key_check::check_path(folder) + ": " + matches.error().text);
  if (!matches.value()) {
    return Support::Error::failure("the whole bus key is not the one they were trained under (another API key "
                                   "or another device)");
  }
  return {};
}

}  // namespace launcher
