/*
 * Holds the values the process shares: the crypto flag, the API key, the device address and the
 * bus key made from the last two. Intialization gathers them and stores them under one lock; the
 * accessors return copies taken under the same mutex. set_process_values replaces the inputs
 * directly and clears the bus key, which derived_bus_key then makes again on request.
 */
#include "SafeRedis_Core/ProcessValues.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "SafeRedis_Core/BusKey.h"
#include "SafeRedis_Core/DeviceId.h"
#include "SafeRedis_Core/MasterConfig.h"
#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Exit.h"

namespace SafeRedis {
namespace process_values {
namespace {

struct Values {
  std::mutex values_mutex;  // guards the fields below
  std::string crypto_flag = "None";
  std::string api_key_passed;
  std::string device_mac_address;
  std::string api_key;
  std::string secret_key;
};

// A function-local static is built on first use, and the language makes that happen once even with
// several threads.
Values& values() {
  static Values v;
  return v;
}

[[noreturn]] void empty_key_exit() {
  Support::exit_with_message(
      2, "the bus key is empty: no API key and no network hardware address were found");
}

}  // namespace
}  // namespace process_values

void Intialization(int argc, const char* const* argv) {
  // The switches come first because deviceMAC and get_api_key read them.
  Switches().parse_or_exit(argc, argv);
  std::string crypto = Switches().get_string(kSwitchCrypto);
  std::string passed = Switches().get_string(kSwitchApiKey);
  std::string mac = deviceMAC();
  std::string key = get_api_key();
  std::string secret = generate_key(key, mac);
  if (secret.empty()) process_values::empty_key_exit();
  process_values::Values& v = process_values::values();
  std::lock_guard lock(v.values_mutex);
  v.crypto_flag = std::move(crypto);
  v.api_key_passed = std::move(passed);
  v.device_mac_address = std::move(mac);
  v.api_key = std::move(key);
  v.secret_key = std::move(secret);
}

void Intialization() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < all.size()) {
    // A zero byte ends each word, and two in a row give an empty word, so empty arguments keep
    // their place.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  // The pointers lead into words, which must not change from here until the call returns.
  for (const auto& w : words) argv.push_back(w.c_str());
  if (argv.empty()) argv.push_back("");
  argv.push_back(nullptr);
  Intialization(static_cast<int>(argv.size() - 1), argv.data());
}

std::string crypto_flag() {
  std::lock_guard lock(process_values::values().values_mutex);
  return process_values::values().crypto_flag;
}

bool pass_through() { return crypto_flag() == kPassThroughCrypto; }

std::string api_key_passed() {
  std::lock_guard lock(process_values::values().values_mutex);
  return process_values::values().api_key_passed;
}

std::string device_mac_address() {
  std::lock_guard lock(process_values::values().values_mutex);
  return process_values::values().device_mac_address;
}

std::string api_key() {
  std::lock_guard lock(process_values::values().values_mutex);
  return process_values::values().api_key;
}

// Returns what is stored without deriving it, so it is empty after set_process_values until
// derived_bus_key has run.
std::string Secret_key() {
  std::lock_guard lock(process_values::values().values_mutex);
  return process_values::values().secret_key;
}

std::string derived_bus_key() {
  process_values::Values& v = process_values::values();
  std::lock_guard lock(v.values_mutex);
  // The check and the derivation share one lock, so two threads cannot derive at the same time. A
  // key that comes out empty is tried again on the next call.
  if (v.secret_key.empty()) v.secret_key = generate_key(v.api_key, v.device_mac_address);
  return v.secret_key;
}

std::string bus_key() {
  std::string key = derived_bus_key();
  if (key.empty()) process_values::empty_key_exit();
  return key;
}

void set_process_values(std::string crypto, std::string mac, std::string key) {
  process_values::Values& v = process_values::values();
  std::lock_guard lock(v.values_mutex);
  v.crypto_flag = std::move(crypto);
  v.device_mac_address = std::move(mac);
  v.api_key = std::move(key);
  // Without this, derived_bus_key would go on returning the key made from the old inputs.
  v.secret_key.clear();
}

}  // namespace SafeRedis
