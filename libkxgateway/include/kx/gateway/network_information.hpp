#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kx::gateway {

/// Address families listed by NetworkInformation::get_addresses; any other value lists both.
enum class Protocols : int { IPv4 = 0, IPv6 = 1 };

/// The appliance's own network set-up. Every operation is static and thread-safe, and gives an
/// empty result when its source is missing.
class NetworkInformation {
 public:
  /// Interface name -> (address, subnet mask) pairs, in the order the system lists them.
  using AddressMap = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

  /// The hardware address from /sys/class/net/<interface>/address; empty when the interface is
  /// unknown or its name cannot be an interface name.
  static std::string get_mac_address(const std::string& interface);
  /// The IPv4 name servers of the resolver configuration, dotted, in configuration order.
  static std::vector<std::string> get_nameservers();
  /// Addresses of the interfaces that are up, link-local addresses left out.
  static AddressMap get_addresses(Protocols selector);
  /// The gateway of the interface's default route in /proc/net/route, dotted; empty when none.
  /// Throws std::invalid_argument for a gateway column that is not 8 hexadecimal digits.
  static std::string get_default_gateway(const std::string& interface);
};

}  // namespace kx::gateway
