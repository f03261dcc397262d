// The probes over the real /proc of a network namespace whose tables span
// many reads: more listeners than net/tcp hands out in one read (26), more
// routes and interfaces than net/route and net/dev do (31). The test runs
// itself again inside such a namespace (tests/support/private-loopback),
// with the links and routes made there and the listeners opened by itself.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "NetworkProbes.h"
#include "ProcRoot.h"
#include "SystemProbes.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace Dispatra {
namespace {

constexpr const char* kInsideTables = "QVX_KERNEL_TABLES_INSIDE";
constexpr int kTableLinks = 40;
constexpr int kTableListeners = 62;

// Inside the namespace (lo is up): kTableLinks links d0.. (dummy where the
// kernel has it, else bridges), each with an address and one more route,
// and 68 neighbours on d0; then the command.
constexpr const char* kTablesScript = R"(set -e
ip=ip; command -v ip >/dev/null 2>&1 || ip=/usr/sbin/ip
links=$1; shift
i=0
while [ $i -lt "$links" ]; do
  $ip link add d$i type dummy 2>/dev/null || $ip link add d$i type bridge
  $ip link set d$i up
  $ip addr add 10.1.$i.1/24 dev d$i
  $ip route add 10.2.$i.0/24 dev d$i
  i=$((i+1))
done
i=2
while [ $i -lt 70 ]; do
  $ip neigh add 10.1.0.$i lladdr 02:00:00:00:00:01 dev d0 nud permanent
  i=$((i+1))
done
exec env QVX_KERNEL_TABLES_INSIDE=1 "$@"
)";

std::vector<std::string> stdio_lines(const std::string& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> proc_lines(const std::string& relative) {
  std::vector<std::string> out;
  EXPECT_TRUE(ProcRoot().for_each_line(relative, [&](std::string_view l) { out.emplace_back(l); }));
  return out;
}

std::size_t starting_with(const std::vector<std::string>& lines, const std::string& start) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

void check_tables_inside() {
  std::set<int> ports;
  std::vector<int> sockets;
  for (int i = 0; i < kTableListeners; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ports.insert(ntohs(a.sin_port));
  }
  NetworkProbes network;
  std::set<int> listed;
  const std::string active = network.activePorts();
  for (std::size_t start = 0; start < active.size();) {
    const std::size_t comma = std::min(active.find(',', start), active.size());
    listed.insert(std::stoi(active.substr(start, comma - start)));
    start = comma + 1;
  }
  EXPECT_EQ(listed, ports) << active;
  for (int fd : sockets) ::close(fd);

  // Every interface but lo from its second sample on.
  network.NetTrafficSeperated();
  std::set<std::string> names, want;
  for (const auto& [name, bytes] : network.NetTrafficSeperated()) names.insert(name);
  for (int i = 0; i < kTableLinks; ++i) want.insert("d" + std::to_string(i));
  EXPECT_EQ(names, want);

  // Each link's own route and the one added to it, after the header.
  const auto routes = proc_lines("net/route");
  EXPECT_EQ(routes.size(), 1 + 2u * kTableLinks);
  EXPECT_TRUE(routes == stdio_lines("/proc/net/route")) << "net/route differs from a stdio read";
  const auto neighbours = proc_lines("net/arp");
  EXPECT_EQ(starting_with(neighbours, "10.1.0."), 68u);
  EXPECT_TRUE(neighbours == stdio_lines("/proc/net/arp")) << "net/arp differs from a stdio read";

  // The machine's own: some 1.5 KiB a processor, and its disks.
  EXPECT_EQ(starting_with(proc_lines("cpuinfo"), "processor"),
            starting_with(stdio_lines("/proc/cpuinfo"), "processor"));
  std::vector<std::string> disks;
  for (const auto& l : stdio_lines("/proc/diskstats")) {
    std::istringstream words(l);
    std::string major, minor, name;
    if (words >> major >> minor >> name) disks.push_back(name);
  }
  EXPECT_EQ(SystemProbes().getDiskNames(), disks);
}

TEST(KernelTables, ProbesReadEveryPageOfTheTables) {
  if (std::getenv(kInsideTables) != nullptr) {
    check_tables_inside();
    return;
  }
  const std::string wrapper = QVX_SOURCE_DIR "/tests/support/private-loopback";
  TestSupport::SpawnOptions probe;
  probe.argv = {wrapper, "true"};
  auto can = TestSupport::stop(TestSupport::spawn(probe), std::chrono::seconds(30), 0);
  if (!can || !WIFEXITED(*can) || WEXITSTATUS(*can) != 0) {
    GTEST_SKIP() << "no network namespace of our own can be made here";
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  TestSupport::TempDir dir("kernel-tables");
  TestSupport::SpawnOptions inside;
  inside.argv = {wrapper, "sh", "-c", kTablesScript, "sh", std::to_string(kTableLinks)};
  for (auto& w : TestSupport::host_command({std::filesystem::read_symlink("/proc/self/exe").string(), filter})) {
    inside.argv.push_back(std::move(w));
  }
  inside.log = dir.path() / "inside.log";
  auto status = TestSupport::stop(TestSupport::spawn(inside), std::chrono::seconds(180), 0);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << dir.read("inside.log");
}

}  // namespace
}  // namespace Dispatra
