// The broker settings file (mqtt.conf): settings or ConfigurationException; settings read write
// back to a file that reads the same.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_settings.hpp"

KX_FUZZ_TARGET(mqtt_conf) {
  const std::string path = kx::fuzz::write_input("/etc/korvalune/gateway/mqtt.conf", data, size);
  kx::gateway::MqttSettings settings;
  try {
    settings = kx::gateway::read_mqtt_settings(path);
  } catch (const kx::gateway::ConfigurationException&) {
    return 0;
  }
  std::ofstream(path, std::ios::trunc) << "host=" << settings.host << "\nport=" << settings.port
                                       << "\nkeepalive=" << settings.keepalive << "\n";
  const auto again = kx::gateway::read_mqtt_settings(path);
  kx::fuzz::check(again.host == settings.host && again.port == settings.port && again.keepalive == settings.keepalive,
                  "the written settings read back");
  return 0;
}
