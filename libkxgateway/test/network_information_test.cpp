/*
 * Tests NetworkInformation in two ways. NetworkInformationFilesTest points KX_ROOT at a temporary
 * directory and writes fake proc/net/route and sys/class/net files under it. Those tests cover
 * default gateway parsing, reading the MAC address file, and refusing names that would lead
 * outside an interface's directory. The namespace test runs only as root: it builds a real network
 * namespace with the ip tool, runs the probe program inside it and compares every printed line
 * with the set-up. It unsets KX_ROOT first, so the files it reads are the real ones.
 */
#include "kx/gateway/network_information.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using kx::gateway::NetworkInformation;
using kx::gateway::test::run_command;
using kx::testsupport::TempDir;

// Redirects the fixed system paths into a temporary directory.
class NetworkInformationFilesTest : public ::testing::Test {
 protected:
  // The third argument of setenv replaces any existing value. TearDown removes the variable, so
  // tests that run later are not redirected.
  void SetUp() override { ::setenv("KX_ROOT", root.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KX_ROOT"); }

  // Constructed before SetUp runs, so its path is ready when KX_ROOT is set.
  TempDir root;
};

// The header row of the route table. The "header line never counts" case below shows that the
// parser skips the first line whatever it holds.
constexpr const char* ROUTE_HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

std::string route_line(const std::string& iface, const std::string& destination,
                       const std::string& gateway, const std::string& mask) {
  return iface + "\t" + destination + "\t" + gateway + "\t0003\t0\t0\t0\t" + mask +
         "\t0\t0\t0                                                                   \n";
}

// A default route is a row for exactly this interface whose destination and mask are both zero.
// The gateway of the first such row in file order is returned. Malformed rows are passed over, and
// no match gives "".
TEST_F(NetworkInformationFilesTest, DefaultGatewayIsTheFirstDefaultRouteOfTheInterface) {
  struct Case {
    const char* name;
    std::string table;
    std::string interface;
    std::string expected;
  };
  // A network route that is not a default route comes first, so the parser must skip it and reach
  // the default row under it.
  const std::string eth0_table = std::string(ROUTE_HEADER) +
                                 route_line("eth0", "0002A8C0", "00000000", "00FFFFFF") +
                                 route_line("eth0", "00000000", "0102A8C0", "00000000");
  const Case cases[] = {
      {"network route then default route", eth0_table, "eth0", "192.168.2.1"},
      {"prefix of an interface name", eth0_table, "eth", ""},
      {"longer than an interface name", eth0_table, "eth00", ""},
      {"interface not in the table", eth0_table, "wlan0", ""},
      {"interface without default route",
       std::string(ROUTE_HEADER) + route_line("eth1", "0002A8C0", "00000000", "00FFFFFF"), "eth1",
       ""},
      {"directly connected default route",
       std::string(ROUTE_HEADER) + route_line("eth0", "00000000", "00000000", "00000000"), "eth0",
       "0.0.0.0"},
      {"destination zero but mask not zero",
       std::string(ROUTE_HEADER) + route_line("eth0", "00000000", "FE0200C0", "000000FF") +
           route_line("eth0", "00000000", "010200C0", "00000000"),
       "eth0", "192.0.2.1"},
      {"first default route in file order",
       std::string(ROUTE_HEADER) + route_line("eth0", "00000000", "010200C0", "00000000") +
           route_line("eth0", "00000000", "020200C0", "00000000"),
       "eth0", "192.0.2.1"},
      {"other interface's default route",
       std::string(ROUTE_HEADER) + route_line("eth1", "00000000", "0A0A0A0A", "00000000") +
           route_line("eth0", "00000000", "0B00A8C0", "00000000"),
       "eth0", "192.168.0.11"},
      {"header line never counts", route_line("eth0", "00000000", "010200C0", "00000000"),
       "eth0", ""},
      {"columns separated by two blanks",
       std::string(ROUTE_HEADER) +
           "eth0\t\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "eth0", ""},
      {"only ten columns",
       std::string(ROUTE_HEADER) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\n",
       "eth0", ""},
      {"blank separators other than tabs",
       std::string(ROUTE_HEADER) + "eth0 00000000 FFFFFFFF 0003 0 0 0 00000000 0 0 0\n", "eth0",
       "255.255.255.255"},
      {"empty table", "", "eth0", ""},
  };
  // Each case overwrites the same route file, so no case sees rows left by another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("proc/net/route", c.table);
    EXPECT_EQ(NetworkInformation::get_default_gateway(c.interface), c.expected);
  }
}

// No route file is written at all, and the result is an empty string rather than an exception.
TEST_F(NetworkInformationFilesTest, DefaultGatewayWithoutRouteTableIsEmpty) {
  EXPECT_EQ(NetworkInformation::get_default_gateway("eth0"), "");
}

// Unlike malformed rows, which are skipped, a gateway that is not exactly 8 hex digits throws. Two
// and ten digits are refused just as a non-hex letter is.
TEST_F(NetworkInformationFilesTest, NonHexadecimalGatewayIsAnInvalidArgument) {
  for (const std::string gateway : {"ZZ02A8C0", "0102A8CX", "C0", "0102A8C000"}) {
    SCOPED_TRACE(gateway);
    root.write("proc/net/route",
               std::string(ROUTE_HEADER) + route_line("eth0", "00000000", gateway, "00000000"));
    EXPECT_THROW(NetworkInformation::get_default_gateway("eth0"), std::invalid_argument);
  }
}

// The result is the first whitespace-separated word of the address file, so leading blank lines
// and trailing words are dropped.
TEST_F(NetworkInformationFilesTest, MacAddressIsTheFirstWordOfTheAddressFile) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* expected;
  };
  const Case cases[] = {
      {"usual file", "02:00:00:aa:bb:cc\n", "02:00:00:aa:bb:cc"},
      {"leading white space", " \n\t02:00:00:aa:bb:cd extra\n", "02:00:00:aa:bb:cd"},
      {"empty file", "", ""},
      {"no such interface", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole sys tree is removed each round, so the "no such interface" case cannot read the
    // file written by an earlier case.
    std::filesystem::remove_all(root.file("sys"));
    if (c.content != nullptr) {
      root.write("sys/class/net/eth0/address", c.content);
    }
    EXPECT_EQ(NetworkInformation::get_mac_address("eth0"), c.expected);
  }
}

TEST_F(NetworkInformationFilesTest, NamesThatCannotBeInterfacesReadNoFile) {
  // Each of these names would lead the address path to a planted file.
  root.write("sys/class/net/address", "planted-empty-or-dot\n");
  root.write("sys/class/address", "planted-dotdot\n");
  root.write("sys/class/x/address", "planted-parent\n");
  root.write("sys/class/net/a/b/address", "planted-nested\n");
  // Names of 16 bytes are refused and 15 bytes are accepted. This 15/16 byte boundary is checked
  // by the last expectation below.
  root.write("sys/class/net/sixteen-bytes-00/address", "planted-long\n");
  root.write("sys/class/net/fifteen-bytes-0/address", "02:00:00:00:00:0f\n");
  const char* refused[] = {"", ".", "..", "../x", "a/b", "/", "sixteen-bytes-00"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NetworkInformation::get_mac_address(name), "");
  }
  EXPECT_EQ(NetworkInformation::get_mac_address("fifteen-bytes-0"), "02:00:00:00:00:0f");
}

// A network namespace with a unique name, removed again with its resolver file.
class NetworkNamespace {
 public:
  // The process id in the name keeps concurrent test runs apart. ip netns exec takes resolv.conf
  // for the namespace from /etc/netns/<name>.
  NetworkNamespace()
      : name("kxsysinfo-" + std::to_string(::getpid())), etc_dir("/etc/netns/" + name) {}
  // The namespace is only deleted when create() made it. The resolver directory is removed in
  // every case, and errors are ignored because a destructor must not throw.
  ~NetworkNamespace() {
    if (created) {
      run_command({"ip", "netns", "del", name});
    }
    std::error_code ignored;
    std::filesystem::remove_all(etc_dir, ignored);
  }
  // Not copyable, so the namespace is deleted once only.
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool create() {
    created = run_command({"ip", "netns", "add", name}).status == 0;
    return created;
  }
  kx::gateway::test::CommandResult ip(std::vector<std::string> args) const {
    // args is taken by value, so prefixing "ip -n <name>" leaves the caller's vector unchanged.
    args.insert(args.begin(), {"ip", "-n", name});
    return run_command(args);
  }
  // Adds an Ethernet-like link: a dummy device, or one end of a veth pair when the kernel has no
  // dummy driver (the other end then stays in the namespace too).
  bool add_link(const std::string& link) const {
    if (ip({"link", "add", link, "type", "dummy"}).status == 0) {
      return true;
    }
    return ip({"link", "add", link, "type", "veth", "peer", "name", link + "p"}).status == 0 &&
           ip({"link", "set", link + "p", "up"}).status == 0;
  }

  const std::string name;
  const std::string etc_dir;

 private:
  bool created = false;
};

// Splits on "\n". A final newline does not add an empty last line, so the result can be compared
// with the expected list directly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

TEST(NetworkInformationNamespaceTest, ReportsTheSetUpOfItsNetworkNamespace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to create a network namespace";
  }
  ::unsetenv("KX_ROOT");
  NetworkNamespace ns;
  if (!ns.create()) {
    GTEST_SKIP() << "network namespaces are not available (ip netns add failed)";
  }
  if (!ns.add_link("d0") || !ns.add_link("d1")) {
    GTEST_SKIP() << "the kernel offers neither dummy nor veth links";
  }
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "set", "d0", "address", "02:00:00:00:00:01"},
      {"link", "set", "d0", "up"},
      {"addr", "add", "192.0.2.10/24", "dev", "d0"},
      {"addr", "add", "198.51.100.7/25", "dev", "d0"},
      {"-6", "addr", "add", "2001:db8::10/64", "dev", "d0", "nodad"},
      {"route", "add", "203.0.113.0/24", "via", "192.0.2.254", "dev", "d0"},
      {"route", "add", "default", "via", "192.0.2.1", "dev", "d0"},
      // d1 carries an address but stays down.
      {"addr", "add", "203.0.113.5/24", "dev", "d1"},
  };
  for (const auto& step : steps) {
    const auto result = ns.ip(step);
    ASSERT_EQ(result.status, 0) << result.output;
  }
  std::filesystem::create_directories(ns.etc_dir);
  {
    std::ofstream resolv(ns.etc_dir + "/resolv.conf");
    resolv << "nameserver 192.0.2.53\nnameserver 2001:db8::53\nnameserver 192.0.2.54\n";
  }

  // The extra names cover a prefix of a real interface ("d"), an interface that does not exist
  // ("eth7") and a path that climbs out of the interface directory ("../d0"). Each must print
  // empty values.
  const auto result = run_command({"ip", "netns", "exec", ns.name, KX_NETWORK_INFORMATION_PROBE,
                                   "d0", "d", "eth7", "../d0"});
  ASSERT_EQ(result.status, 0) << result.output;
  // The IPv6 nameserver does not appear in the expected list, the two IPv4 servers keep their file
  // order, and the down interface d1 has no lines.
  const std::vector<std::string> expected = {
      "mac d0=02:00:00:00:00:01",
      "gateway d0=192.0.2.1",
      "mac d=",
      "gateway d=",
      "mac eth7=",
      "gateway eth7=",
      "mac ../d0=",
      "gateway ../d0=",
      "nameservers=192.0.2.53,192.0.2.54",
      "ipv4 d0=192.0.2.10/255.255.255.0,198.51.100.7/255.255.255.128",
      "ipv4 lo=127.0.0.1/255.0.0.0",
      "ipv6 d0=2001:db8::10/ffff:ffff:ffff:ffff::",
      "ipv6 lo=::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "any d0=192.0.2.10/255.255.255.0,198.51.100.7/255.255.255.128,"
      "2001:db8::10/ffff:ffff:ffff:ffff::",
      "any lo=127.0.0.1/255.0.0.0,::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
  };
  EXPECT_EQ(lines_of(result.output), expected) << result.output;
}

}  // namespace
