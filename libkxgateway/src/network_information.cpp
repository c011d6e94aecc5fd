#include "kx/gateway/network_information.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kx/gateway/system_path.hpp"

namespace kx::gateway {

namespace {

// Longest interface name the kernel accepts (IFNAMSIZ - 1).
constexpr std::size_t MAX_INTERFACE_NAME = 15;

bool is_interface_name(const std::string& name) {
  return !name.empty() && name.size() <= MAX_INTERFACE_NAME &&
         name.find('/') == std::string::npos && name != "." && name != "..";
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits a route-table line into its first eleven columns: each column a non-empty run of
// non-blank characters, separated from the previous one by exactly one blank. Whatever follows
// the eleventh column (the kernel pads lines with blanks) is ignored. Returns false when the
// line does not have that form.
bool split_route_line(const std::string& line, std::vector<std::string>& columns) {
  constexpr std::size_t COLUMNS = 11;
  columns.clear();
  std::size_t pos = 0;
  while (columns.size() < COLUMNS) {
    if (!columns.empty()) {
      if (pos >= line.size() || !is_blank(line[pos])) {
        return false;
      }
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < line.size() && !is_blank(line[pos])) {
      ++pos;
    }
    if (pos == start) {
      return false;
    }
    columns.push_back(line.substr(start, pos - start));
  }
  return true;
}

// "0102A8C0" -> "192.168.2.1": byte pairs read from the left, written in reverse order.
std::string gateway_text(const std::string& column) {
  // Four bytes, lowest first.
  if (column.size() != 8) {
    throw std::invalid_argument("gateway column of " + std::to_string(column.size()) + " characters");
  }
  std::string text;
  for (std::size_t i = 0; i < column.size(); i += 2) {
    const std::string pair = column.substr(i, 2);
    std::size_t used = 0;
    const unsigned long byte = std::stoul(pair, &used, 16);
    if (used != pair.size() || pair.front() == '-' || pair.front() == '+') {
      throw std::invalid_argument("stoul");
    }
    text = text.empty() ? std::to_string(byte) : std::to_string(byte) + "." + text;
  }
  return text;
}

// The plain address text; the list gives IPv6 addresses a zone ("%eth0"), which is dropped.
std::string address_text(const Poco::Net::IPAddress& address) {
  if (address.family() == Poco::Net::IPAddress::IPv6 && address.scope() != 0) {
    return Poco::Net::IPAddress(address.addr(), address.length()).toString();
  }
  return address.toString();
}

}  // namespace

std::string NetworkInformation::get_mac_address(const std::string& interface) {
  if (!is_interface_name(interface)) {
    return "";
  }
  std::ifstream file(system_path("/sys/class/net/" + interface + "/address"));
  std::string address;
  if (file) {
    file >> address;
  }
  return address;
}

std::vector<std::string> NetworkInformation::get_nameservers() {
  std::vector<std::string> servers;
  struct __res_state state;
  std::memset(&state, 0, sizeof(state));
  // A failed initialisation leaves the state unset; closing it then could close descriptor 0.
  if (res_ninit(&state) != 0) {
    return servers;
  }
  for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
    const sockaddr_in& server = state.nsaddr_list[i];
    // IPv6 servers have no IPv4 address; the resolver marks their slot with another family.
    if (server.sin_family != AF_INET) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &server.sin_addr, text, sizeof(text)) != nullptr) {
      servers.emplace_back(text);
    }
  }
  res_nclose(&state);
  return servers;
}

NetworkInformation::AddressMap NetworkInformation::get_addresses(Protocols selector) {
  AddressMap addresses;
  try {
    for (const auto& interface : Poco::Net::NetworkInterface::list(true, true)) {
      for (const auto& entry : interface.addressList()) {
        const auto& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
        const auto& mask = entry.get<Poco::Net::NetworkInterface::SUBNET_MASK>();
        if (address.isLinkLocal()) {
          continue;
        }
        const bool v4 = address.family() == Poco::Net::IPAddress::IPv4;
        if ((selector == Protocols::IPv6 && v4) || (selector == Protocols::IPv4 && !v4)) {
          continue;
        }
        addresses[interface.adapterName()].emplace_back(address_text(address), mask.toString());
      }
    }
  } catch (const Poco::Exception&) {
    return {};
  }
  return addresses;
}

std::string NetworkInformation::get_default_gateway(const std::string& interface) {
  std::ifstream file(system_path("/proc/net/route"));
  if (!file) {
    return "";
  }
  std::stringstream content;
  content << file.rdbuf();

  std::string line;
  std::getline(content, line);  // header
  std::vector<std::string> columns;
  while (std::getline(content, line)) {
    if (!split_route_line(line, columns) || columns[0] != interface) {
      continue;
    }
    const std::string& destination = columns[1];
    const std::string& mask = columns[7];
    if (destination == "00000000" && mask == "00000000") {
      return gateway_text(columns[2]);
    }
  }
  return "";
}

}  // namespace kx::gateway
