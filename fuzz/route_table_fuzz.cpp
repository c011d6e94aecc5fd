// The route table (/proc/net/route): the default gateway of an interface is empty or a dotted
// IPv4 address; a gateway column that is not hexadecimal gives std::invalid_argument.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <stdexcept>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/network_information.hpp"

KX_FUZZ_TARGET(route_table) {
  kx::fuzz::write_input("/proc/net/route", data, size);
  static const std::regex dotted("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}");
  for (const char* interface : {"eth0", "wlan0"}) {
    try {
      const std::string gateway = kx::gateway::NetworkInformation::get_default_gateway(interface);
      kx::fuzz::check(gateway.empty() || std::regex_match(gateway, dotted), "empty or a dotted IPv4 address");
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
