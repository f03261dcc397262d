/*
 * Builds the text that identifies this machine from its network interfaces. deviceMAC lists them
 * through getifaddrs, and device_id then picks one, formats its hardware address and appends a
 * suffix chosen by two switches. The picking and formatting steps work only on their arguments.
 * Listing merges the system's per-address entries into one record per interface, and
 * list_interfaces drops the IP addresses from that result.
 */
#include "SafeRedis_Core/DeviceId.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "SafeRedis_Core/SwitchTable.h"
#include "Support_Core/Exit.h"

namespace SafeRedis {

std::optional<NetworkInterface> pick_interface(const std::vector<NetworkInterface>& interfaces) {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const auto& i : interfaces) names.push_back(i.name);
  std::sort(names.begin(), names.end());

  std::optional<std::string> picked;
  // The order of the prefixes outranks the sort: with enp3s0 and eth1 present, eth1 wins. Within
  // one prefix the byte order decides, so ens10 comes before ens9.
  for (const char* prefix : {"eth", "eno", "ens", "enp"}) {
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    if (it != names.end()) {
      picked = *it;
      break;
    }
  }
  for (const auto& i : interfaces) {
    if (picked ? i.name == *picked : i.index == 2) return i;
  }
  return std::nullopt;
}

std::string format_hardware_address(const std::string& bytes) {
  // all_of is true for an empty string, so this one test covers both no bytes and all zero bytes.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) return {};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xe4 could give a negative index
    // into digits. Here it gives 14 and 4, so "e4".
    auto b = static_cast<unsigned char>(bytes[i]);
    if (i) out.push_back(':');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::string device_suffix(bool security, bool cv) {
  if (security) return "";
  if (cv) return "_CV";
  return "_NexiloPlus";
}

// With no interface picked, or one without a usable address, the id is the suffix alone, and with
// `security` it is empty.
std::string device_id(const std::vector<NetworkInterface>& interfaces, bool security, bool cv) {
  auto taken = pick_interface(interfaces);
  std::string address = taken ? format_hardware_address(taken->hardware_address) : "";
  return address + device_suffix(security, cv);
}

namespace device_id_file {
namespace {

// The text form of an IP address entry, or "" for other families.
std::string address_text(const sockaddr* a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, hence offset 12.
      if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return {};
      return text;
    }
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  return {};
}

}  // namespace
}  // namespace device_id_file

Support::Result<std::vector<AddressedInterface>> list_interfaces_with_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Support::Error::failure(std::string("cannot list network interfaces: ") +
                                   std::strerror(errno));
  }
  std::vector<AddressedInterface> out;
  std::map<std::string, std::size_t> seen;  // name -> position in out
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    // A new name gets the position its record is about to take; a known name keeps its old one.
    // Positions, unlike pointers, stay valid when out grows and reallocates.
    auto [it, fresh] = seen.emplace(name, out.size());
    if (fresh) {
      AddressedInterface i;
      i.name = name;
      i.index = if_nametoindex(a->ifa_name);
      out.push_back(std::move(i));
    }
    // Checked after the record is made, so an interface without any address is still listed.
    if (a->ifa_addr == nullptr) continue;
    AddressedInterface& i = out[it->second];
    // The link-layer entry carries the hardware address.
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.index = static_cast<unsigned>(ll->sll_ifindex);
      // sll_halen can exceed the 8 bytes sll_addr holds, as with 20-byte InfiniBand addresses; the
      // excess is cut instead of read past the field.
      std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      i.hardware_address.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
    } else if (std::string text = device_id_file::address_text(a->ifa_addr); !text.empty()) {
      i.addresses.push_back(std::move(text));
    }
  }
  freeifaddrs(list);
  return out;
}

Support::Result<std::vector<NetworkInterface>> list_interfaces() {
  auto listed = list_interfaces_with_addresses();
  if (!listed) return listed.error();
  std::vector<NetworkInterface> out;
  out.reserve(listed.value().size());
  for (auto& i : listed.value()) out.push_back(std::move(static_cast<NetworkInterface&>(i)));
  return out;
}

std::string deviceMAC() {
  auto interfaces = list_interfaces();
  if (!interfaces) Support::exit_with_message(2, interfaces.error().text);
  return device_id(interfaces.value(), Switches().get_bool(kSwitchSecurity),
                   Switches().get_bool(kSwitchCv));
}

}  // namespace SafeRedis
