/*
 * Checks how a machine's identifier is built: one network interface is picked from a listing, its
 * hardware address is written as text, and a suffix chosen by two flags is added. Hand-made tables
 * cover the picking rules and the address text without touching the machine. The last cases read
 * real listings, first the machine's own and then one inside a temporary network namespace whose
 * addresses are known in advance.
 */
#include "SafeRedis_Core/DeviceId.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using SafeRedis::device_id;
using SafeRedis::device_suffix;
using SafeRedis::format_hardware_address;
using SafeRedis::NetworkInterface;
using SafeRedis::pick_interface;

namespace {

// The explicit length 5 is needed because the literal contains zero bytes; without it the string
// would end after the first byte. mac(3) is 02:00:00:00:00:03.
std::string mac(unsigned char last) { return std::string("\x02\x00\x00\x00\x00", 5) + char(last); }

NetworkInterface itf(std::string name, unsigned index, std::string hw) {
  return NetworkInterface{std::move(name), index, std::move(hw)};
}

struct PickCase {
  const char* what;
  std::vector<NetworkInterface> interfaces;
  std::string picked;  // name, "" for none
};

class PickInterface : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickInterface, Table) {
  const auto& c = GetParam();
  auto p = pick_interface(c.interfaces);
  EXPECT_EQ(p ? p->name : "", c.picked) << c.what;
}

const std::string kZero(6, '\0');

// Name prefixes rank eth, eno, ens, enp, ahead of listing order and index: eth0 wins at index 4
// though eth1 comes earlier. Only when no prefix matches does index 2 count, so wlan0 is picked at
// index 2 but not at index 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickInterface,
    ::testing::Values(
        PickCase{"eth sorted bytewise",
                 {itf("lo", 1, kZero), itf("wlan0", 2, mac(1)), itf("eth1", 3, mac(2)),
                  itf("eth0", 4, mac(3))},
                 "eth0"},
        PickCase{"enp when no eth, eno, ens",
                 {itf("lo", 1, kZero), itf("wlan0", 2, mac(1)), itf("enp3s0", 3, mac(2))},
                 "enp3s0"},
        PickCase{"eno before ens and enp",
                 {itf("enp1s0", 2, mac(1)), itf("ens5", 3, mac(2)), itf("eno1", 4, mac(3))},
                 "eno1"},
        PickCase{"index 2 when no name matches",
                 {itf("lo", 1, kZero), itf("wlan0", 2, mac(1))}, "wlan0"},
        PickCase{"nothing", {}, ""},
        PickCase{"no name and no index 2", {itf("lo", 1, kZero), itf("wlan0", 3, mac(1))}, ""}));

TEST(DeviceId, AddressTextAndSuffixes) {
  EXPECT_EQ(format_hardware_address(std::string("\x00\x1a\x2B\xff\x00\x09", 6)),
            "00:1a:2b:ff:00:09");
  EXPECT_EQ(format_hardware_address(""), "");
  EXPECT_EQ(format_hardware_address(kZero), "");  // shared by every machine: no address

  // The second flag chooses between the two suffixes, but only while the first is false; a true
  // first flag removes the suffix altogether.
  EXPECT_EQ(device_suffix(false, false), "_NexiloPlus");
  EXPECT_EQ(device_suffix(false, true), "_CV");
  EXPECT_EQ(device_suffix(true, false), "");
  EXPECT_EQ(device_suffix(true, true), "");

  std::vector<NetworkInterface> table{itf("lo", 1, kZero), itf("wlan0", 2, mac(1)),
                                      itf("eth1", 3, mac(2)), itf("eth0", 4, mac(3))};
  EXPECT_EQ(device_id(table, false, false), "02:00:00:00:00:03_NexiloPlus");
  EXPECT_EQ(device_id(table, false, true), "02:00:00:00:00:03_CV");
  // No prefix matches, so "dummy" is picked by its index 2, but its all-zero address gives no text
  // and only the suffix remains.
  EXPECT_EQ(device_id({itf("lo", 1, kZero), itf("dummy", 2, kZero)}, false, false), "_NexiloPlus");
  EXPECT_EQ(device_id({}, true, false), "");
}

TEST(DeviceId, RealListingHasLoopback) {
  auto list = SafeRedis::list_interfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool lo = false;
  for (const auto& i : list.value()) lo = lo || (i.name == "lo" && i.index > 0);
  EXPECT_TRUE(lo);
}

TEST(DeviceId, RealListingWithAddressesGivesLoopbackItsAddress) {
  auto plain = SafeRedis::list_interfaces();
  auto addressed = SafeRedis::list_interfaces_with_addresses();
  ASSERT_TRUE(plain.ok() && addressed.ok());
  // Fatal on purpose: the loop indexes both lists with one counter, so unequal sizes would read
  // past the end. Both listings must also agree in order.
  ASSERT_EQ(plain.value().size(), addressed.value().size());
  bool loopback = false;
  for (std::size_t i = 0; i < plain.value().size(); ++i) {
    const auto& a = addressed.value()[i];
    EXPECT_EQ(plain.value()[i].name, a.name);
    EXPECT_EQ(plain.value()[i].index, a.index);
    EXPECT_EQ(plain.value()[i].hardware_address, a.hardware_address);
    for (const auto& text : a.addresses) loopback = loopback || (a.name == "lo" && text == "127.0.0.1");
  }
  EXPECT_TRUE(loopback);
}

// A network namespace with virtual links eth1 and eth0 of known addresses:
// the real listing must pick eth0.
class NetnsListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time from colliding on one namespace
    // name.
    name_ = "qvx-devid-" + std::to_string(::getpid());
    if (!run("ip netns add " + name_)) GTEST_SKIP() << "cannot create a network namespace here";
    created_ = true;
    // A veth pair where the kernel has it, else two dummy links.
    const std::string ns = "ip -n " + name_ + " link add ";
    // One veth command creates both links. If it fails, eth1 and eth0 are made one by one as dummy
    // links, and the case is skipped when either of these fails.
    if (!run(ns + "eth1 address 02:00:00:00:00:e1 type veth peer name eth0 address "
                  "02:00:00:00:00:e0") &&
        (!run(ns + "eth1 address 02:00:00:00:00:e1 type dummy") ||
         !run(ns + "eth0 address 02:00:00:00:00:e0 type dummy"))) {
      GTEST_SKIP() << "cannot create virtual links";
    }
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, so the flag limits deletion to a namespace that was really
    // created.
    if (created_) run("ip netns del " + name_);
  }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string name_;
  bool created_ = false;
};

TEST_F(NetnsListing, PicksEth0InsideTheNamespace) {
  std::vector<NetworkInterface> seen;
  std::string error;
  // The network namespace is a per-thread attribute: enter it on a thread of
  // its own so the test process stays where it was.
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      // Errors are kept as text and checked after the join, because a fatal assertion in here
      // would leave only the lambda and let the test go on.
      error = "cannot enter the namespace";
    } else {
      auto list = SafeRedis::list_interfaces();
      if (list) seen = list.value(); else error = list.error().text;
    }
    if (fd >= 0) ::close(fd);
  }).join();
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(seen.size(), 3u);  // lo, eth1, eth0
  EXPECT_EQ(seen[0].name, "lo");
  EXPECT_EQ(seen[0].index, 1u);
  // Without the suffix flag set the result carries "_NexiloPlus"; with it, the bare address of
  // eth0 remains, which shows eth1 was passed over.
  EXPECT_EQ(device_id(seen, false, false), "02:00:00:00:00:e0_NexiloPlus");
  EXPECT_EQ(device_id(seen, true, false), "02:00:00:00:00:e0");
}

}  // namespace
