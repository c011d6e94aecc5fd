/*
 * Converts between a record of one interface's IP settings and a networkd-style ".network" file.
 * set_from_json checks record members and copies them into the fields, and render and save turn
 * the fields into file text. to_json reads the file back through parse_key_value_file and
 * record_from_text. Values that DHCP supplies are filled in from the interface's live addresses,
 * gateway and name servers. Records carry dotted masks and files carry prefix lengths, so both
 * conversions are provided.
 */
#include "kx/kxsettingsmanager/network_configuration.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kx/gateway/network_information.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/utils/file.hpp"

namespace kx::gateway {

namespace {

// Both parse_key_value_file and to_json refuse texts above 64 KiB.
constexpr std::size_t MAX_FILE_SIZE = 64 * 1024;
constexpr std::size_t MAX_HOST_NAME = 253;
constexpr const char* DEFAULT_NTP_SERVER = "pool.ntp.org";
constexpr mode_t NETWORK_FILE_MODE = 0644;

std::string trim(const std::string& text) {
  // getline has already removed "\n", so trimming "\r" also lets files with CRLF line ends parse.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) {
    return "";
  }
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool is_ipv4(const std::string& text) {
  in_addr address{};
  // With AF_INET, inet_pton accepts only the four-part dotted decimal form, so "10.1" is refused.
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_ip(const std::string& text) {
  in6_addr address{};
  return is_ipv4(text) || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool is_host_name(const std::string& text) {
  // Only the length and the character set are checked; the label structure is not.
  if (text.empty() || text.size() > MAX_HOST_NAME) {
    return false;
  }
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// The field keeps its value when the member is missing or is not a boolean.
bool take_boolean(const nlohmann::json& record, const char* member, bool& field) {
  const auto value = record.find(member);
  if (value != record.end() && value->is_boolean()) {
    field = value->get<bool>();
    return true;
  }
  return false;
}

// A text member is taken when it is empty or passes the check; a refused text is logged.
bool take_text(const nlohmann::json& record, const char* member, bool (*valid)(const std::string&),
               std::string& field, std::vector<std::string>& refused) {
  const auto value = record.find(member);
  if (value == record.end() || !value->is_string()) {
    return false;
  }
  const std::string text = value->get<std::string>();
  // An empty text skips the check and clears the field.
  if (!text.empty() && !valid(text)) {
    refused.emplace_back(member);
    return false;
  }
  field = text;
  return true;
}

bool is_address_or_host(const std::string& text) { return is_ip(text) || is_host_name(text); }

// Accepts "0" to "32" with one or two digits; "032" is too long and "33" is too large.
std::optional<int> parse_prefix(const std::string& text) {
  if (text.empty() || text.size() > 2) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  if (value > 32) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_value_file(const std::string& text) {
  if (text.size() > MAX_FILE_SIZE) {
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::string section;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = trim(raw);
    // Lines starting with '#' or ';' are comments.
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[') {
      // "[]" is refused by the size check, and "[x" by the missing ']'.
      if (line.back() != ']' || line.size() < 3) {
        return std::nullopt;
      }
      // Section names are trimmed: "[ Network ]" gives "Network".
      section = trim(line.substr(1, line.size() - 2));
      if (section.empty()) {
        return std::nullopt;
      }
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      return std::nullopt;
    }
    const std::string key = trim(line.substr(0, equals));
    if (key.empty()) {
      return std::nullopt;
    }
    entries.emplace_back(section.empty() ? key : section + "." + key, trim(line.substr(equals + 1)));
  }
  return entries;
}

std::string netmask_from_prefix(int prefix) {
  int octets[4] = {0, 0, 0, 0};
  if (prefix > 32) {
    prefix = 32;
  }
  if (prefix > 0) {
    const int full = prefix / 8;
    for (int i = 0; i < full; ++i) {
      octets[i] = 255;
    }
    const int rest = prefix % 8;
    if (rest > 0) {
      octets[full] = (0xff << (8 - rest)) & 0xff;
    }
  }
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::optional<int> prefix_from_netmask(const std::string& mask) {
  in_addr address{};
  if (::inet_pton(AF_INET, mask.c_str(), &address) != 1) {
    return std::nullopt;
  }
  // s_addr is in network byte order, so bytes[0] is the first dotted octet.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
  int prefix = 0;
  for (int i = 0; i < 4; ++i) {
    int bit = 7;
    while (bit >= 0 && (bytes[i] & (1 << bit))) {
      ++prefix;
      --bit;
    }
    if (bit >= 0) {
      break;
    }
  }
  return prefix;
}

NetworkConfiguration::NetworkConfiguration(std::string topic_, std::string interface_, std::string file_)
    : topic(std::move(topic_)), interface(std::move(interface_)), file(std::move(file_)) {}

std::vector<std::string> NetworkConfiguration::set_from_json(const nlohmann::json& record) {
  std::vector<std::string> refused;
  // A record that is not an object only clears the name servers.
  if (!record.is_object()) {
    primary_dns.clear();
    secondary_dns.clear();
    return refused;
  }
  take_boolean(record, "dhcp_ip", dhcp_ip);
  take_text(record, "ip_address", is_ipv4, ip_address, refused);
  take_text(record, "subnet_mask", is_ipv4, subnet_mask, refused);
  take_text(record, "default_gateway", is_ipv4, default_gateway, refused);
  take_boolean(record, "dhcp_dns", dhcp_dns);
  // A missing or refused name server is cleared, while the other texts keep their previous values.
  if (!take_text(record, "primary_dns", is_ip, primary_dns, refused)) {
    primary_dns.clear();
  }
  if (!take_text(record, "secondary_dns", is_ip, secondary_dns, refused)) {
    secondary_dns.clear();
  }
  take_boolean(record, "dhcp_ntp", dhcp_ntp);
  take_text(record, "ntp_server", is_address_or_host, ntp_server, refused);
  return refused;
}

bool NetworkConfiguration::is_complete() const {
  // A static configuration needs an address that inet_pton accepts and a mask that converts to a
  // prefix.
  return dhcp_ip || (is_ipv4(ip_address) && prefix_from_netmask(subnet_mask).has_value());
}

std::string NetworkConfiguration::render() const {
  std::string text = "[Match]\nName=" + interface + "\n\n[Network]\nDHCP=" + (dhcp_ip ? "yes" : "no") + "\n";
  if (!dhcp_ip) {
    text += "Address=" + ip_address + "/" + std::to_string(prefix_from_netmask(subnet_mask).value_or(0)) + "\n";
    text += "Gateway=" + default_gateway + "\n";
  }
  // Both DNS lines are always written, even when they are empty.
  text += "DNS=" + primary_dns + "\nDNS=" + secondary_dns + "\nNTP=" + ntp_server +
          "\nLinkLocalAddressing=ipv6\nLLMNR=true\n\n[DHCP]\nClientIdentifier=mac\nUseDNS=" +
          (dhcp_dns ? "yes" : "no") + "\nUseNTP=" + (dhcp_ntp ? "yes" : "no") + "\n\n";
  return text;
}

void NetworkConfiguration::save() const { kx::utils::write_file_atomically(file, render(), NETWORK_FILE_MODE); }

nlohmann::json NetworkConfiguration::to_json() const {
  std::string text;
  try {
    text = kx::utils::read_file(file, MAX_FILE_SIZE);
  } catch (const std::exception&) {
    return nullptr;
  }
  return record_from_text(text);
}

nlohmann::json NetworkConfiguration::record_from_text(const std::string& text) const {
  const auto entries = parse_key_value_file(text);
  if (!entries) {
    return nullptr;
  }
  // These defaults apply when the file lacks the key.
  bool dhcp = true;
  bool use_dns = true;
  bool use_ntp = false;
  std::string address = "0.0.0.0/24";
  std::string gateway = "0.0.0.0";
  std::string ntp = DEFAULT_NTP_SERVER;
  std::vector<std::string> dns;
  for (const auto& [key, value] : *entries) {
    if (key == "Network.DHCP") {
      dhcp = value == "yes";
    } else if (key == "Network.Address") {
      address = value;
    } else if (key == "Network.Gateway") {
      gateway = value;
    } else if (key == "Network.NTP") {
      ntp = value;
    } else if (key == "DHCP.UseDNS") {
      use_dns = value == "yes";
    } else if (key == "DHCP.UseNTP") {
      use_ntp = value == "yes";
    } else if (key == "Network.DNS") {
      // Every DNS line is collected in file order; below, they are reported only when there are
      // exactly two.
      dns.push_back(value);
    }
  }

  nlohmann::json record{{"dhcp_ip", dhcp}, {"dhcp_dns", use_dns}, {"dhcp_ntp", use_ntp}};
  if (dhcp) {
    // Under DHCP, the address and mask are the interface's first live IPv4 pair; when the
    // interface has none, the three address members are left out.
    const auto addresses = NetworkInformation::get_addresses(Protocols::IPv4);
    const auto found = addresses.find(interface);
    if (found != addresses.end() && !found->second.empty()) {
      record["ip_address"] = found->second.front().first;
      record["subnet_mask"] = found->second.front().second;
      std::string route;
      try {
        route = NetworkInformation::get_default_gateway(interface);
      } catch (const std::exception&) {
      }
      // A failed gateway lookup is reported as "".
      record["default_gateway"] = route;
    }
  } else {
    const auto slash = address.find('/');
    const auto prefix =
        slash != std::string::npos && address.find('/', slash + 1) == std::string::npos
            ? parse_prefix(address.substr(slash + 1))
            : std::nullopt;
    if (prefix) {
      record["ip_address"] = address.substr(0, slash);
      record["subnet_mask"] = netmask_from_prefix(*prefix);
    } else {
      record["ip_address"] = "";
      record["subnet_mask"] = "";
    }
    record["default_gateway"] = gateway;
  }
  if (use_dns) {
    // With DHCP DNS, the first two live name servers are reported, and missing ones as "".
    const auto servers = NetworkInformation::get_nameservers();
    record["primary_dns"] = servers.size() > 0 ? servers[0] : "";
    record["secondary_dns"] = servers.size() > 1 ? servers[1] : "";
  } else if (dns.size() == 2) {
    record["primary_dns"] = dns[0];
    record["secondary_dns"] = dns[1];
  } else {
    record["primary_dns"] = "";
    record["secondary_dns"] = "";
  }
  // With DHCP NTP, the server member is empty.
  record["ntp_server"] = use_ntp ? "" : ntp;
  return record;
}

}  // namespace kx::gateway
