#include "SafeRedis_Core/BusKey.h"

#include <algorithm>

namespace SafeRedis {
namespace bus_key_file {
namespace {

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

}  // namespace
}  // namespace bus_key_file

std::array<std::string, 4> cut_in_four(const std::string& text) {
  const std::size_t half = text.size() / 2;
  const std::string first = text.substr(0, half);
  const std::string second = text.substr(half);
  return {first.substr(0, first.size() / 2), first.substr(first.size() / 2),
          second.substr(0, second.size() / 2), second.substr(second.size() / 2)};
}

// Layout of the bus key (never change it: files enciphered under it and
// every program of an agent rely on it). With K = API key cut into k1..k4
// and D = device id cut into d1..d4 (cut_in_four), the joined text is
//
//     d4 + rev(d1) + k2 + rev(k4) + d1 + k1 + rev(d3) + k3 + d2
//
// where rev() reverses the bytes. d1 is the piece used twice: it is the only
// part whose length is always floor(len(D)/4), which gives the joined length
// len(K) + len(D) + floor(len(D)/4). Only the last 56 bytes are kept; the
// pieces that vary most from machine to machine (d3, d2: the tail of the
// hardware address) sit at the end, so the key depends on the machine even
// for long API keys. The result goes through Custom_merge, first half
// leading. All counts are in bytes; multi-byte characters are reversed and
// merged byte by byte like any other bytes.
std::string generate_key(const std::string& pk, const std::string& mac) {
  const auto k = cut_in_four(pk);
  const auto d = cut_in_four(mac);
  std::string joined;
  joined.reserve(pk.size() + mac.size() + d[0].size());
  joined += d[3];
  joined += bus_key_file::reversed(d[0]);
  joined += k[1];
  joined += bus_key_file::reversed(k[3]);
  joined += d[0];
  joined += k[0];
  joined += bus_key_file::reversed(d[2]);
  joined += k[2];
  joined += d[1];
  if (joined.size() > kBusKeyMaxLength) joined.erase(0, joined.size() - kBusKeyMaxLength);
  return Custom_merge(joined);
}

std::string Custom_merge(const std::string& unique_key) {
  const std::size_t half = unique_key.size() / 2;
  const std::string first = unique_key.substr(0, half);
  const std::string second = unique_key.substr(half);
  std::string out;
  out.reserve(unique_key.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    out.push_back(first[i]);
    out.push_back(second[i]);
  }
  out.append(second, first.size(), std::string::npos);
  return out;
}

}  // namespace SafeRedis
