#pragma once

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx::gateway {

/// The serial number of a DNS-SD TXT list: the text after the last "=" of the entry
/// "serial_number"; empty without a list, without that entry or for an entry without "=".
std::string get_txt_serial_number(AvahiStringList* txt);

/// What was last announced with "add_resource" for one service name.
struct ResolvedAddress {
  std::string port;
  std::string address;
};

/// Turns resolved and vanished DNS-SD services into resource commands on ROOT/resources/cmd.
/// A service name is stored only once its "add_resource" was handed over, and forgotten only once
/// its "remove_resource" was, so a command that could not be sent is repeated by the next change.
class ResourceDisposer {
 public:
  /// Hands one JSON message for a topic to MQTT; true when it was handed over.
  using Publisher = std::function<bool(const std::string& topic, const nlohmann::json& message)>;

  /// Publishes through the process's MQTT connection.
  ResourceDisposer();
  explicit ResourceDisposer(Publisher publisher);
  virtual ~ResourceDisposer() = default;
  ResourceDisposer(const ResourceDisposer&) = delete;
  ResourceDisposer& operator=(const ResourceDisposer&) = delete;

  /// Sends "add_resource" when the name's address or port differs from what was last sent;
  /// true when a command was sent.
  bool update_resource(const std::string& name, const AvahiAddress* address, std::uint16_t port,
                       AvahiStringList* txt);
  /// Sends "remove_resource" with the texts last sent for the name; true when it was sent.
  bool dispose_resource(const std::string& name);
  /// Publishes one resource command (see make_add_resource_command and its neighbours).
  bool send_command(const nlohmann::json& command);

 private:
  Publisher publisher;
  std::mutex mutex;
  std::map<std::string, ResolvedAddress> resources;
};

}  // namespace kx::gateway
