// The route table (/proc/net/route): the default gateway of an interface is empty or a dotted
// IPv4 address; a gateway column that is not hexadecimal gives std::invalid_argument. The input is
// read as it is, and as the lines of a table built from its bytes, where the gateway is known: that
// of the interface's first line with destination and mask 00000000, its bytes written in reverse
// order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/network_information.hpp"

namespace route_table_fuzz {

namespace {

using kx::fuzz::check;

const char* const INTERFACES[] = {"eth0", "wlan0", "eth1"};

std::string hex(const std::uint8_t* bytes, bool lower) {
  char text[9];
  std::snprintf(text, sizeof text, lower ? "%02x%02x%02x%02x" : "%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2],
                bytes[3]);
  return text;
}

// Lines of 6 bytes each: interface, destination and mask zero or not, case, blank; 4 gateway
// bytes. Checks the gateway of every interface.
void check_built_table(const std::uint8_t* data, std::size_t size) {
  std::string table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  std::string expected[3];
  bool found[3] = {false, false, false};
  for (std::size_t at = 0; at + 6 <= size && at < 6 * 16; at += 6) {
    const std::uint8_t choice = data[at];
    const std::uint8_t* gateway = data + at + 1;
    const std::size_t interface = static_cast<std::size_t>(choice % 3);
    const bool default_destination = (choice & 0x04) == 0;
    const bool default_mask = (choice & 0x08) == 0;
    const char blank = (choice & 0x20) != 0 ? ' ' : '\t';
    const std::string b(1, blank);
    table += INTERFACES[interface] + b + (default_destination ? "00000000" : "0002A8C0") + b +
             hex(gateway, (choice & 0x10) != 0) + b + "0003" + b + "0" + b + "0" + b + "100" + b +
             (default_mask ? "00000000" : "00FFFFFF") + b + "0" + b + "0" + b + "0" + ((choice & 0x40) != 0 ? "\n" : "\r\n");
    if (default_destination && default_mask && !found[interface]) {
      found[interface] = true;
      expected[interface] = std::to_string(gateway[3]) + "." + std::to_string(gateway[2]) + "." +
                            std::to_string(gateway[1]) + "." + std::to_string(gateway[0]);
    }
  }
  kx::fuzz::write_input("/proc/net/route", reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
  for (std::size_t i = 0; i < 3; ++i) {
    check(kx::gateway::NetworkInformation::get_default_gateway(INTERFACES[i]) == expected[i],
          "the gateway of the first default route");
  }
}

}  // namespace

KX_FUZZ_TARGET(route_table) {
  kx::fuzz::write_input("/proc/net/route", data, size);
  static const std::regex dotted("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}");
  for (const char* interface : {"eth0", "wlan0"}) {
    try {
      const std::string gateway = kx::gateway::NetworkInformation::get_default_gateway(interface);
      check(gateway.empty() || std::regex_match(gateway, dotted), "empty or a dotted IPv4 address");
    } catch (const std::invalid_argument&) {
    }
  }
  check_built_table(data, size);
  return 0;
}

}  // namespace route_table_fuzz
