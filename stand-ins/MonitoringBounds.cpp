// Stand-in for the outside program that keeps the learned upper bounds of
// the device's five monitored resources, which the resource monitor of the
// output program's security use case compares the learning engine's
// readings with. It writes each bound given on its command line into the
// key monitoring_<i>_UB of the output server through the bus wrapper (key
// and value enciphered with the bus key, in plain when -crypto is the
// pass-through value), all in one round trip, and ends.
//
// Arguments: one or more <i>=<bound>, i being 14 (CPU usage), 15 (memory
// usage), 16 (disk utilisation), 17 (traffic download) or 18 (traffic
// upload) and the bound a finite decimal number on the scale of the
// readings, e.g. 14=0.4 15=0.9.
//
// Switches: -redis=<host:port> (default 127.0.0.1:5005: the output server),
// -QVX_API_KEY (else the key of config/config.json under the working
// directory) and -crypto as for every program, -security (on unless
// -security=false: the device id, and so the bus key, of the security use
// case).
//
// Exit status: 0 when every bound was written, 1 when a write failed, 2 on
// bad switches or arguments.

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "SafeRedis_Core/SafeRedis.h"
#include "Support_Core/NumberText.h"

namespace {

constexpr int kFirstChannel = 14;
constexpr int kLastChannel = 18;

// "<i>=<bound>" -> ("monitoring_<i>_UB", bound text as given), or nothing.
bool parse_bound(const std::string& arg, std::pair<std::string, std::string>& out) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) return false;
  auto channel = Support::parse_i64(std::string_view(arg).substr(0, eq));
  const std::string bound = arg.substr(eq + 1);
  if (!channel || channel.value() < kFirstChannel || channel.value() > kLastChannel) return false;
  if (!Support::parse_f64(bound)) return false;
  out = {"monitoring_" + std::to_string(channel.value()) + "_UB", bound};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto& s = SafeRedis::Switches();
  s.add_string("redis", "127.0.0.1:5005", "Redis address host:port of the output server");
  (void)s.set(SafeRedis::kSwitchSecurity, "true");
  s.parse_or_exit(argc, argv);
  const std::vector<std::string> args = s.remaining();
  std::vector<std::pair<std::string, std::string>> bounds;
  for (const auto& a : args) {
    std::pair<std::string, std::string> b;
    if (!parse_bound(a, b)) {
      std::cerr << "MonitoringBounds stand-in: not a bound: \"" << a << "\" (give <i>=<bound>, i " << kFirstChannel
                << ".." << kLastChannel << ", the bound a finite number)" << std::endl;
      return 2;
    }
    bounds.push_back(std::move(b));
  }
  if (bounds.empty()) {
    std::cerr << "MonitoringBounds stand-in: give at least one <i>=<bound>" << std::endl;
    return 2;
  }
  const std::string passed = s.get_string(SafeRedis::kSwitchApiKey);
  SafeRedis::set_process_values(s.get_string(SafeRedis::kSwitchCrypto), SafeRedis::deviceMAC(),
                                passed.empty() ? SafeRedis::get_api_key() : passed);

  SafeRedis::RedisClient client(s.get_string("redis"));
  SafeRedis::WriteBatch batch;
  for (const auto& [key, value] : bounds) batch.Set(key, value, 0, SafeRedis::Custom_encrypt);
  if (auto sent = batch.send(client); !sent) {
    std::cerr << "MonitoringBounds stand-in: " << sent.error().text << std::endl;
    return 1;
  }
  for (const auto& [key, value] : bounds) std::cout << "Wrote " << key << " = " << value << std::endl;
  return 0;
}
