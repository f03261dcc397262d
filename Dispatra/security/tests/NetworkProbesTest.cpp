// The network probes over /proc snapshots and a fake interface list, with
// the edge cases of interface, gateway and ARP picks, connection kinds,
// listening ports and counters that fall; a few on the real machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HostFakes.h"
#include "NetworkProbes.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

using namespace host_fakes;

// Checks what the network probes answer as the interface list and the proc files change under
// them. A Board owns the fakes and the clock, and the sources it hands to a probe hold pointers to
// them, so it must outlive its probes. Tests therefore change the list, set its failure or rewrite
// a proc file between two calls on one probe and expect the next call to see it. The traffic tests
// also rely on what a probe remembers from call to call, so the order of their steps matters. The
// last test uses real sources and a socket of its own.
struct Board {
  FakeNetIfSource interfaces{board_interfaces()};
  FakeFsStats fs;
  TestSupport::ManualClock clock;
  NetworkProbes probes_at(const std::string& proc) {
    return NetworkProbes(fake_sources(proc, interfaces, fs, clock));
  }
};

// The pick goes by name before position: eth0 wins although it is last in the list. Without a
// wired name, index 2 is taken, which is why wlan0 is picked at index 2 but not at index 3.
TEST(NetworkProbes, DeviceMacIsTheLibrarysPickWithoutSuffix) {
  struct Case {
    const char* what;
    std::vector<SafeRedis::AddressedInterface> list;
    const char* mac;
  } cases[] = {
      {"eth0 of lo, enp3s0, eth1, eth0",
       {itf("lo", 1, 0), itf("enp3s0", 2, 0x35), itf("eth1", 3, 0xe1), itf("eth0", 4, 0xe0)},
       "02:00:00:00:00:e0"},
      {"index 2 without a wired name", {itf("lo", 1, 0), itf("wlan0", 2, 0xa0)}, "02:00:00:00:00:a0"},
      {"no pick", {itf("lo", 1, 0), itf("wlan0", 3, 0xa0)}, ""},
      {"picked, no hardware address", {itf("lo", 1, 0), itf("eth0", 2, 0)}, ""},
  };
  for (const auto& c : cases) {
    FakeNetIfSource source(c.list);
    FakeFsStats fs;
    TestSupport::ManualClock clock;
    NetworkProbes p(fake_sources(snapshot("host-a"), source, fs, clock));
    auto mac = p.deviceMAC_alert();
    // No pick, or a pick without a hardware address, is still a success that holds an empty
    // string. An error is expected when the list itself cannot be had, and its text comes through
    // unchanged.
    ASSERT_TRUE(mac) << c.what;
    EXPECT_EQ(mac.value(), c.mac) << c.what;
  }
  Board board;
  board.interfaces.failure = "cannot list network interfaces: out of memory";
  auto failed = board.probes_at(snapshot("host-a")).deviceMAC_alert();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "cannot list network interfaces: out of memory");
}

TEST(NetworkProbes, InterfaceNamesAndThePrivateAddressOfTheInterfaceWalk) {
  Board board;
  NetworkProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.interfaces(), "lo,eth0,wlan0,docker0");
  EXPECT_EQ(p.privateIP(), "192.168.1.20");  // the first IPv4 address past loopback
  board.interfaces.interfaces = {itf("lo", 1, 0, {"127.0.0.1", "127.0.1.1"}), itf("eth0", 2, 0xe0, {"fe80::1"}),
                                 itf("eth1", 3, 0xe1, {"10.1.2.3"})};
  EXPECT_EQ(p.privateIP(), "10.1.2.3");
  board.interfaces.interfaces = {itf("lo", 1, 0, {"127.0.0.1"})};
  EXPECT_EQ(p.privateIP(), "");
  // A failed list gives empty strings here, so a caller cannot tell it from a machine without
  // addresses; deviceMAC_alert returns the error instead.
  board.interfaces.failure = "no list";
  EXPECT_EQ(p.interfaces(), "");
  EXPECT_EQ(p.privateIP(), "");
}

// The gateway of the interface that holds the private address, from route
// lines of that interface only (whole field), its default route first.
TEST(NetworkProbes, GatewayOfThePrivateAddressesInterface) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Addresses in net/route are hex with the bytes reversed on a little-endian machine: 0101A8C0
  // reads from its end as C0.A8.01.01, which is 192.168.1.1. Flags, metric and mask are the same
  // in each row, so the cases differ just in interface, destination and gateway.
  auto route = [](const char* iface, const char* destination, const char* gateway) {
    return std::string(iface) + "\t" + destination + "\t" + gateway + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  };
  struct Case {
    const char* what;
    std::string routes;
    const char* gateway;
  } cases[] = {
      {"default route", route("eth1", "00000000", "0101A8C0"), "192.168.1.1"},
      {"eth10 is not eth1", route("eth10", "00000000", "FE0A0A0A") + route("eth1", "00000000", "0101A8C0"),
       "192.168.1.1"},
      {"a subnet route before the default one",
       route("eth1", "0001A8C0", "00000000") + route("eth1", "00000000", "0101A8C0"), "192.168.1.1"},
      {"only a subnet route", route("eth1", "0001A8C0", "00000000"), "0.0.0.0"},
      {"no default route: the first line", route("eth1", "0010A8C0", "0101A8C0") + route("eth1", "0020A8C0", "0201A8C0"),
       "192.168.1.1"},
      {"gateway digits that are not hex", route("eth1", "00000000", "0101A8CZ"), "0.0.0.0"},
      {"gateway digits too short", route("eth1", "00000000", "101A8C0"), "0.0.0.0"},
      {"no line of the interface", route("eth0", "00000000", "0101A8C0"), "0.0.0.0"},
  };
  TestSupport::TempDir dir("probe-route");
  Board board;
  board.interfaces.interfaces = {itf("lo", 1, 0, {"127.0.0.1"}), itf("eth1", 2, 0xe1, {"192.168.1.20"}),
                                 itf("eth10", 3, 0xea, {"10.10.10.20"})};
  NetworkProbes p = board.probes_at(dir.path().string());
  for (const auto& c : cases) {
    // The same probe serves all the cases, so the route file has to be read anew at each call.
    dir.write("net/route", header + c.routes);
    EXPECT_EQ(p.GetInterfaces(), c.gateway) << c.what;
  }
}

TEST(NetworkProbes, GatewayInterfaceSkipsVirtualLinksAndTheLastHolderWins) {
  Board board;
  NetworkProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.GetInterfaces(), "192.168.1.1");  // eth0's default route, after its subnet route
  // The private address held by a bridge and by wlan0: wlan0 (bridges never count).
  board.interfaces.interfaces = {itf("lo", 1, 0, {"127.0.0.1"}), itf("br-1a2b", 2, 0xb0, {"192.168.1.21"}),
                                 itf("wlan0", 3, 0xa0, {"192.168.1.21"}),
                                 itf("docker0", 4, 0xd0, {"192.168.1.21"})};
  EXPECT_EQ(p.GetInterfaces(), "192.168.1.254");
  // Both interfaces hold the private address and neither is virtual, so the later one, wlan0,
  // decides the gateway. In the list before, docker0 came last but was skipped and did not
  // displace wlan0.
  board.interfaces.interfaces = {itf("eth0", 2, 0xe0, {"192.168.1.21"}), itf("wlan0", 3, 0xa0, {"192.168.1.21"})};
  EXPECT_EQ(p.GetInterfaces(), "192.168.1.254");
  board.interfaces.failure = "no list";
  EXPECT_EQ(p.GetInterfaces(), "0.0.0.0");
}

TEST(NetworkProbes, GatewayMacMatchesTheWholeAddress) {
  Board board;
  NetworkProbes p = board.probes_at(snapshot("host-a"));
  EXPECT_EQ(p.GatewayMac("192.168.1.1"), "b8:27:eb:00:00:01");  // not the .10 line before it
  EXPECT_EQ(p.GatewayMac("192.168.1.10"), "dc:a6:32:00:00:10");
  EXPECT_EQ(p.GatewayMac("192.168.1.2"), "00:00:00:00:00:00");
  // An empty address must not match as the start of some line, and "IP" must not match the first
  // word of the table's header.
  EXPECT_EQ(p.GatewayMac(""), "00:00:00:00:00:00");
  EXPECT_EQ(p.GatewayMac("IP"), "00:00:00:00:00:00");
  // A folder without net/arp gives the same all-zero address as an unknown neighbour.
  TestSupport::TempDir empty("probe-arp");
  EXPECT_EQ(board.probes_at(empty.path().string()).GatewayMac("192.168.1.1"), "00:00:00:00:00:00");
}

TEST(NetworkProbes, ConnectionKinds) {
  const std::string wireless_header =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
  auto wireless = [&](const char* name) {
    char line[160];
    // The name is padded to six characters as the kernel does it: wlan0 gets a leading space,
    // wlp2s0 none. Both forms must parse to the bare name.
    std::snprintf(line, sizeof line, "%6s: 0000   70.  -40.  -256        0      0      0      0      0        0\n",
                  name);
    return wireless_header + line;
  };
  const std::string dev_header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  // Sent bytes stay at 500 in each row. A link with 1000 received is still idle, so the two
  // directions are not added up; 1001 received is enough to count as wired.
  auto dev = [](const char* name, unsigned long long received) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%6s: %7llu %7d    0    0    0     0          0         0 %8d %7d    0    0    0     0       0   "
                  "       0\n",
                  name, received, 10, 500, 10);
    return std::string(line);
  };
  struct Case {
    const char* what;
    std::string wireless, dev;
    const char* kind;
  } cases[] = {
      {"eth0 with 5000 bytes, no wireless", wireless_header, dev_header + dev("lo", 90000) + dev("eth0", 5000),
       "Wired "},
      {"wireless, only lo beside it", wireless("wlan0"), dev_header + dev("lo", 90000) + dev("wlan0", 70000),
       "Wireless "},
      {"wireless and a wired link", wireless("wlan0"),
       dev_header + dev("lo", 90000) + dev("wlan0", 70000) + dev("eth0", 1001), "Wireless Wired "},
      {"a wired link with 1000 bytes is idle", wireless_header, dev_header + dev("eth0", 1000), ""},
      {"names of six characters and more", wireless("wlp2s0"),
       dev_header + dev("wlp2s0", 70000) + dev("enp3s0", 5000), "Wireless Wired "},
      {"no files", "", "", ""},
  };
  TestSupport::TempDir dir("probe-kind");
  Board board;
  NetworkProbes p = board.probes_at(dir.path().string());
  for (const auto& c : cases) {
    // Files of the case before must go first, since an empty text means that the file is missing,
    // not that it is empty.
    std::filesystem::remove_all(dir.path() / "net");
    if (!c.wireless.empty()) dir.write("net/wireless", c.wireless);
    if (!c.dev.empty()) dir.write("net/dev", c.dev);
    // Each kind carries its own trailing space, wireless comes first, and no kind at all gives an
    // empty string.
    EXPECT_EQ(p.connectionType(), c.kind) << c.what;
  }
  EXPECT_EQ(board.probes_at(snapshot("host-a")).connectionType(), "Wireless Wired ");
}

TEST(NetworkProbes, ListeningPortsInFileOrder) {
  Board board;
  EXPECT_EQ(board.probes_at(snapshot("host-a")).activePorts(), "22,8080");  // not the connected socket
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Ports are hex after the colon: 1F90 is 8080 and 0016 is 22. State 0A is a listening socket.
  auto socket_line = [](int sl, const char* local, const char* remote, const char* state) {
    return "   " + std::to_string(sl) + ": " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 18211 1 0000000000000000 100 0 0 10 0\n";
  };
  TestSupport::TempDir dir("probe-tcp");
  dir.write("net/tcp", header + socket_line(0, "0100007F:1F90", "00000000:0000", "0A") +
                           socket_line(1, "00000000:0016", "00000000:0000", "0A") +
                           socket_line(2, "0100007F:ZZ16", "00000000:0000", "0A") +
                           socket_line(3, "0100007F:1F90", "00000000:0000", "0A"));
  NetworkProbes p = board.probes_at(dir.path().string());
  testing::internal::CaptureStdout();
  // Ports are neither sorted nor made unique: 8080 appears twice because two rows have it. A bad
  // row costs its own port, not those after it.
  EXPECT_EQ(p.activePorts(), "8080,22,8080");  // the line with port ZZ16 left out
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not hexadecimal"), std::string::npos);
  TestSupport::TempDir empty("probe-tcp-none");
  EXPECT_EQ(board.probes_at(empty.path().string()).activePorts(), "");
}

TEST(NetworkProbes, TrafficSumIsZeroFirstThenTheIncreaseAndZeroWhenItFell) {
  Board board;
  NetworkProbes same = board.probes_at(snapshot("host-a"));
  // The first call has nothing to compare with, so it stores the sums and returns zeros.
  EXPECT_EQ(same.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
  EXPECT_EQ(same.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
  // One probe walked through the snapshots, their net/dev copied under it.
  TestSupport::TempDir dir("probe-traffic");
  NetworkProbes walk = board.probes_at(dir.path().string());
  // Overwrites one path instead of making a new probe, because the base for the next difference
  // lives in the probe.
  auto at = [&](const char* name) {
    std::filesystem::create_directories(dir.path() / "net");
    std::filesystem::copy_file(snapshot(name) + "/net/dev", dir.path() / "net/dev",
                               std::filesystem::copy_options::overwrite_existing);
  };
  at("host-a");
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
  at("host-b");  // eth0 +303000/+52000, wlan0 +1000/+500; lo does not count
  // Received is 303000 + 1000 and sent is 52000 + 500, summed over the interfaces.
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{304000, 52500}));
  at("host-c");  // eth0 was reset: the sum fell
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
  at("host-b");  // from host-c's sum as the base
  // The fallen sums became the new base although the call returned zeros. The increase is
  // therefore 52313877 received and 3961244 sent.
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{52438332 - 124455, 4008756 - 47512}));
  std::filesystem::remove(dir.path() / "net/dev");  // unreadable: nothing, the base kept
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
  at("host-b");
  // The sums equal the base from the last readable sample. A base set to zero by the missing file
  // would show the full 52438332 here.
  EXPECT_EQ(walk.NetTraffic(), (std::array<std::int64_t, 2>{0, 0}));
}

TEST(NetworkProbes, TrafficPerInterfaceFromTheSecondSampleOn) {
  Board board;
  TestSupport::TempDir dir("probe-traffic-each");
  NetworkProbes p = board.probes_at(dir.path().string());
  auto at = [&](const char* name) {
    std::filesystem::create_directories(dir.path() / "net");
    std::filesystem::copy_file(snapshot(name) + "/net/dev", dir.path() / "net/dev",
                               std::filesystem::copy_options::overwrite_existing);
  };
  using Each = std::map<std::string, std::array<std::uint64_t, 2>>;
  at("host-a");
  EXPECT_EQ(p.NetTrafficSeperated(), Each{});
  at("host-b");
  // An interface without traffic, such as docker0, keeps its entry with zeros, while lo has none.
  EXPECT_EQ(p.NetTrafficSeperated(),
            (Each{{"docker0", {0, 0}}, {"eth0", {303000, 52000}}, {"wlan0", {1000, 500}}}));
  at("host-c");  // eth0 reset: 0 for it, never a wrapped difference
  EXPECT_EQ(p.NetTrafficSeperated(), (Each{{"docker0", {0, 0}}, {"eth0", {0, 0}}, {"wlan0", {1000, 500}}}));
  // wlan0 gone, then back: it counts again from its second sample.
  dir.write("net/dev", "Inter-|   Receive\n face |bytes\n  eth0:    2500      13    0    0    0     0          0         0     1600      11    0    0    0     0       0          0\n");
  // After the reset eth0 is measured from host-c's lower counters: 2500 - 2000 received and 1600 -
  // 1500 sent.
  EXPECT_EQ(p.NetTrafficSeperated(), (Each{{"eth0", {500, 100}}}));
  at("host-c");
  // wlan0 and docker0 were absent from the last sample, so their old counters are forgotten and
  // they get no entry yet. eth0 fell from 2500 to 2000 and gives zeros.
  EXPECT_EQ(p.NetTrafficSeperated(), (Each{{"eth0", {0, 0}}}));
}

TEST(NetworkProbesRealMachine, ListeningSocketInterfacesAndPrivateAddress) {
  // A socket of ours listening on 127.0.0.1 is among the active ports.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port lets the kernel choose a free one, which getsockname reads back after the
  // bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  HostSources real;
  real.udp_target = "127.0.0.1";
  NetworkProbes p(real);
  // The socket must still be open while the ports are read. Commas at both ends make the search
  // match a whole entry, so 80 is not found inside 8080.
  const std::string ports = "," + p.activePorts() + ",";
  ::close(fd);
  EXPECT_NE(ports.find("," + port + ","), std::string::npos) << ports << " lacks " << port;

  const std::string names = "," + p.interfaces() + ",";
  EXPECT_NE(names.find(",lo,"), std::string::npos) << names;
  auto listed = system_interfaces().list();
  ASSERT_TRUE(listed);
  bool loopback = false;
  for (const auto& i : listed.value()) {
    for (const auto& a : i.addresses) loopback = loopback || (i.name == "lo" && a == "127.0.0.1");
  }
  EXPECT_TRUE(loopback);
  // The address comes from the UDP target set above; the interface walk would have passed over
  // loopback.
  EXPECT_EQ(p.privateIP(), "127.0.0.1");
  // Checks just that the list could be read, since the address depends on the machine and may be
  // empty.
  EXPECT_TRUE(p.deviceMAC_alert());
}

}  // namespace
}  // namespace Dispatra
