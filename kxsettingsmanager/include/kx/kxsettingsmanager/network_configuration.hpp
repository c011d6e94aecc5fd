#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::gateway {

/// Section-qualified keys ("Network.DNS") and values of a key-value file, in file order; repeated
/// keys are kept. Empty when a line is no section, comment, empty line or key=value, or the text
/// is too long.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_key_value_file(const std::string& text);

/// The dotted netmask of a prefix length; 0 or less gives 0.0.0.0.
std::string netmask_from_prefix(int prefix);
/// The number of leading one bits of a dotted netmask; empty when it is no dotted IPv4 address.
std::optional<int> prefix_from_netmask(const std::string& mask);

/// One interface's IP configuration: an incoming record becomes a ".network" file, the file and
/// the interface's live state become the record of the settings in force.
class NetworkConfiguration {
 public:
  NetworkConfiguration(std::string topic, std::string interface, std::string file);

  /// Takes the usable members of a record; the name servers become empty when missing or refused.
  /// Returns the members whose texts were refused.
  std::vector<std::string> set_from_json(const nlohmann::json& record);
  /// False for a static configuration without a usable address or mask.
  bool is_complete() const;
  /// The file's text for the current fields.
  std::string render() const;
  /// Writes the file atomically; throws std::system_error when it cannot be written.
  void save() const;
  /// The settings in force; null when the file cannot be read or is refused.
  nlohmann::json to_json() const;
  /// The record of a file's text; null when the text is refused.
  nlohmann::json record_from_text(const std::string& text) const;

  const std::string& get_topic() const { return topic; }
  const std::string& get_interface() const { return interface; }
  const std::string& get_file() const { return file; }

 private:
  std::string topic;
  std::string interface;
  std::string file;
  bool dhcp_ip = true;
  std::string ip_address;
  std::string subnet_mask;
  std::string default_gateway;
  bool dhcp_dns = true;
  std::string primary_dns;
  std::string secondary_dns;
  bool dhcp_ntp = false;
  std::string ntp_server;
};

}  // namespace kx::gateway
