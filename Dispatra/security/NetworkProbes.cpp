/*
 * Answers questions about the device's network by parsing the kernel's text tables under net/ and
 * by asking sources_.interfaces for the interface list. GetInterfaces builds on privateIP: the
 * address found there selects an interface, whose name then selects lines of net/route. Both
 * traffic methods take raw counters from interface_counters and subtract an earlier sample, each
 * held in members of its own, so a call to one does not move the other's base. Those samples have
 * no lock, so calls to the same traffic method must not overlap.
 */
#include "NetworkProbes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <iostream>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "Logging_Core/Logger.h"
#include "Logging_Core/OutsideText.h"
#include "Support_Core/NumberText.h"
#include "TextFields.h"

namespace Dispatra {

namespace network_probes {
namespace {

// substr stops at the end of a short text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A whole text of hexadecimal digits as a number.
std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // from_chars stops at the first character that is no digit, so the test of ptr against end is
  // what refuses "1Fz". A "0x" prefix, a sign, blanks and a value over 64 bits are refused as
  // well.
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 16);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// The same strict rule as parse_hex in base 10: "12x", "-5" or an overflowing number gives no
// value rather than a partial one.
std::optional<std::uint64_t> parse_counter(std::string_view text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// The kernel writes the gateway of a route as the four bytes of the
// address in memory order, so "0101A8C0" is 192.168.1.1.
std::string route_gateway(std::string_view hex) {
  if (hex.size() != 8) return "0.0.0.0";
  std::string out;
  // Going from the last pair to the first undoes the byte order: "0100000A" is read as 0A, 00, 00,
  // 01 and gives 10.0.0.1. One unreadable pair discards the whole address.
  for (int pair = 3; pair >= 0; --pair) {
    auto byte = parse_hex(hex.substr(static_cast<std::size_t>(pair) * 2, 2));
    if (!byte) return "0.0.0.0";
    if (!out.empty()) out += '.';
    out += std::to_string(*byte);
  }
  return out;
}

// A net/dev or net/wireless line's interface name: the part before the
// first ":", without the blanks that right-align it. (A name of six
// characters or more has no blank before it, so it is not a fixed field
// of the line.)
std::optional<std::string_view> interface_of(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trim(line.substr(0, colon));
}

// inet_pton takes only the dotted four-part form, so this also filters IPv6 texts out of an
// address list. On success `out` holds the address in network byte order.
bool is_ipv4_text(const std::string& text, in_addr& out) {
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

std::vector<SafeRedis::NetworkInterface> links_of(const std::vector<SafeRedis::AddressedInterface>& list) {
  std::vector<SafeRedis::NetworkInterface> out;
  out.reserve(list.size());
  for (const auto& i : list) out.push_back(i);
  return out;
}

// The local address of a UDP socket connected to target:80, or "".
std::string udp_local_address(const std::string& target) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // The target has to be an address, not a host name: no lookup is done, and other text returns
  // before a socket is opened.
  if (!is_ipv4_text(target, to.sin_addr)) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Connecting a datagram socket only makes the kernel choose a route and a source address, which
  // getsockname then reads. If a step fails, `out` stays empty and control still reaches close, so
  // the descriptor is not leaked.
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

}  // namespace
}  // namespace network_probes

NetworkProbes::NetworkProbes(HostSources sources) : sources_(std::move(sources)) {}

Support::Result<std::string> NetworkProbes::deviceMAC_alert() const {
  auto list = sources_.interfaces->list();
  // The listing error is passed on instead of becoming "", so a caller can tell it from a machine
  // where no interface was picked.
  if (!list) return list.error();
  return SafeRedis::device_id(network_probes::links_of(list.value()), /*security=*/true, /*cv=*/false);
}

std::string NetworkProbes::interfaces() const {
  auto list = sources_.interfaces->list();
  if (!list) {
    Logger::WarningLogger.Print("No interface names: " + Logger::outside_text(list.error().text));
    return "";
  }
  std::string out;
  for (const auto& i : list.value()) {
    if (!out.empty()) out += ',';
    out += i.name;
  }
  return out;
}

std::string NetworkProbes::privateIP() const {
  // The interface list is read only when the socket gives no address.
  if (std::string ip = network_probes::udp_local_address(sources_.udp_target); !ip.empty()) return ip;
  auto list = sources_.interfaces->list();
  if (!list) return "";
  for (const auto& i : list.value()) {
    for (const std::string& a : i.addresses) {
      in_addr v4{};
      if (!network_probes::is_ipv4_text(a, v4)) continue;
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // 127.0.0.0/8
      return a;
    }
  }
  return "";
}

std::string NetworkProbes::GetInterfaces() const {
  const std::string ip = privateIP();
  std::string gateway_interface;
  auto list = sources_.interfaces->list();
  if (!list) {
    std::cout << "localAddresses: " + Logger::outside_text(list.error().text) + "\n" << std::flush;
  } else {
    for (const auto& i : list.value()) {
      bool skipped = false;
      // These are prefixes, not whole names: "lo" also drops any longer name that begins with it.
      for (const char* p : {"docker", "br-", "veth", "lo", "virbr", "vmnet", "tun", "tap"}) {
        skipped = skipped || network_probes::starts_with(i.name, p);
      }
      if (skipped) continue;
      for (const std::string& a : i.addresses) {
        if (a == ip) gateway_interface = i.name;
      }
    }
  }
  if (gateway_interface.empty()) return "0.0.0.0";
  // The interface's first line may be a subnet route without a gateway:
  // its default route (destination 00000000), when it has one, names it.
  std::optional<std::string> first, default_route;
  bool header = true;
  sources_.proc.read_lines("net/route", [&](std::string_view line) {
    const auto f = fields(line);
    const bool is_header = header && !f.empty() && f[0] == "Iface";
    header = false;
    // The fields used are interface, destination and gateway, in that order; the size test
    // protects f[1] and f[2].
    if (is_header || f.size() < 3 || f[0] != gateway_interface) return;
    // Both candidates are gathered in one pass, so the default route wins wherever it stands. If
    // eth0 has a subnet line with gateway 00000000 and then a default line with 0101A8C0, the
    // result is 192.168.1.1.
    if (!first) first = std::string(f[2]);
    if (!default_route && f[1] == "00000000") default_route = std::string(f[2]);
  });
  if (default_route) return network_probes::route_gateway(*default_route);
  if (first) return network_probes::route_gateway(*first);
  return "0.0.0.0";
}

std::string NetworkProbes::GatewayMac(const std::string& address) const {
  std::optional<std::string> mac;
  bool header = true;
  sources_.proc.read_lines("net/arp", [&](std::string_view line) {
    const bool is_header = header && network_probes::starts_with(line, "IP address");
    header = false;
    // Once an address is found, later lines are ignored, which keeps the first match.
    if (mac || is_header) return;
    const auto f = fields(line);
    // The fourth field is the hardware address, after the IP address, the hardware type and the
    // flags.
    if (f.size() >= 4 && f[0] == address) mac = std::string(f[3]);
  });
  return mac.value_or("00:00:00:00:00:00");
}

std::string NetworkProbes::connectionType() const {
  std::string result;
  std::string wireless;
  std::size_t lines = 0;
  sources_.proc.read_lines("net/wireless", [&](std::string_view line) {
    if (++lines <= 2) return;  // the two header lines
    // Each line overwrites the name, so the last wireless interface is the one kept out of the
    // wired test below.
    if (auto name = network_probes::interface_of(line)) wireless = std::string(*name);
  });
  if (lines > 2) result = "Wireless ";
  bool wired = false;
  sources_.proc.read_lines("net/dev", [&](std::string_view line) {
    if (wired) return;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    const std::string_view name = trim(line.substr(0, colon));
    // Without the wireless name here, traffic received over Wi-Fi would be reported as a wired
    // connection.
    if (name == "lo" || (!wireless.empty() && name == wireless)) return;
    // The fields are cut after the colon because the first counter may follow it without a blank,
    // as in "eth0:123456".
    const auto f = fields(line.substr(colon + 1));
    double received = 0;
    if (!f.empty()) received = Support::parse_f64(f[0]).value_or(0);
    // The limit is exclusive: 1000 bytes do not count as wired, 1001 do. A counter that cannot be
    // parsed was taken as 0 above.
    if (std::floor(received) > 1000) wired = true;
  });
  if (wired) result += "Wired ";
  return result;
}

std::string NetworkProbes::activePorts() const {
  std::string out;
  sources_.proc.read_lines("net/tcp", [&](std::string_view line) {
    // A quick first filter only: the zeros may belong to a local address, so the remote address is
    // checked again after the split.
    if (line.find("00000000") == std::string_view::npos) return;
    // "  0: 0100007F:0016 00000000:0000 0A ...": the third piece at ":"
    // begins with the local port and then the remote address.
    const std::string collapsed = collapse_whitespace(line);
    const auto pieces = split(collapsed, ':');
    if (pieces.size() < 3) return;
    // In the example, pieces[2] is "0016 00000000", which gives the port 0016, hexadecimal for 22,
    // and the remote address. A connected socket has another remote address and is dropped.
    const auto parts = split(pieces[2], ' ');
    if (parts.size() < 2 || parts[1] != "00000000") return;
    auto port = network_probes::parse_hex(parts[0]);
    if (!port) {
      Logger::WarningLogger.Print("Skipped a line of " + sources_.proc.path("net/tcp") +
                                  " whose port is not hexadecimal: " + quoted_line(line));
      return;
    }
    if (!out.empty()) out += ',';
    out += std::to_string(*port);
  });
  return out;
}

Support::Result<std::vector<InterfaceCounters>> NetworkProbes::interface_counters() const {
  std::vector<InterfaceCounters> out;
  auto st = sources_.proc.for_each_line("net/dev", [&](std::string_view line) {
    auto name = network_probes::interface_of(line);
    if (!name) return;  // the two header lines
    // bytes packets errs drop fifo frame compressed multicast, then the
    // same for sending.
    const auto f = fields(line.substr(line.find(':') + 1));
    std::optional<std::uint64_t> received, sent;
    // A line with too few fields leaves both values empty and so takes the same warning path as
    // one with unreadable numbers.
    if (f.size() >= 9) {
      received = network_probes::parse_counter(f[0]);
      sent = network_probes::parse_counter(f[8]);
    }
    if (!received || !sent) {
      Logger::WarningLogger.Print("Skipped a line of " + sources_.proc.path("net/dev") +
                                  " whose byte counters are not numbers: " + quoted_line(line));
      return;
    }
    out.push_back({std::string(*name), *received, *sent});
  });
  // A read error discards the interfaces gathered so far, so callers do not compute traffic from a
  // partial list.
  if (!st) return st.error();
  return out;
}

std::array<std::int64_t, 2> NetworkProbes::NetTraffic() {
  auto counters = interface_counters();
  if (!counters) {
    std::cout << Logger::outside_text(counters.error().text) + "\n" << std::flush;
    // Returning before the base is stored means the next successful call covers the whole time
    // since the last good sample.
    return {0, 0};
  }
  std::uint64_t received = 0, sent = 0;
  for (const auto& c : counters.value()) {
    if (c.name == "lo") continue;
    received += c.received;
    sent += c.sent;
  }
  auto increase = [](std::uint64_t now, std::uint64_t before) -> std::int64_t {
    // Unsigned subtraction would wrap to a huge number if the sum fell, so this test has to come
    // first. The cap below keeps the result within the signed return type.
    if (now < before) return 0;
    const std::uint64_t d = now - before;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(d > kMax ? kMax : d);
  };
  std::array<std::int64_t, 2> out{0, 0};
  // Sums of 5000, 7500, 1000 and 1600 received bytes in successive calls give 0, 2500, 0 and 600.
  if (first_stat) out = {increase(received, old_BytesRecv), increase(sent, old_BytesSent)};
  old_BytesRecv = received;
  old_BytesSent = sent;
  first_stat = true;
  return out;
}

std::map<std::string, std::array<std::uint64_t, 2>> NetworkProbes::NetTrafficSeperated() {
  auto counters = interface_counters();
  if (!counters) {
    std::cout << Logger::outside_text(counters.error().text) + "\n" << std::flush;
    return {};
  }
  auto increase = [](std::uint64_t now, std::uint64_t before) { return now < before ? 0 : now - before; };
  std::map<std::string, std::array<std::uint64_t, 2>> out;
  // The new base is collected apart from the old one, which the loop still reads. An interface
  // missing from this sample is missing from the new base too, so if it returns it has no entry
  // until its second sample.
  std::map<std::string, std::uint64_t> received, sent;
  for (const auto& c : counters.value()) {
    if (c.name == "lo") continue;
    auto r = TotaloldBytesRecv.find(c.name);
    auto s = TotaloldBytesSent.find(c.name);
    if (r != TotaloldBytesRecv.end() && s != TotaloldBytesSent.end()) {
      out[c.name] = firstTime ? std::array<std::uint64_t, 2>{increase(c.received, r->second),
                                                             increase(c.sent, s->second)}
                              : std::array<std::uint64_t, 2>{0, 0};
    }
    received[c.name] = c.received;
    sent[c.name] = c.sent;
  }
  // The old samples are replaced only after the loop has compared every interface with them.
  TotaloldBytesRecv = std::move(received);
  TotaloldBytesSent = std::move(sent);
  firstTime = true;
  return out;
}

}  // namespace Dispatra
