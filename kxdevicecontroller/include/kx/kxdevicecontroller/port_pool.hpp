#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace kx::gateway {

/// Hands out a stable (OPC, REST) server port pair per device serial number from the configured
/// range, remembered across restarts in the port map file. When the range is used up, the devices
/// that asked least recently are forgotten to make room.
class PortPool {
 public:
  using PortPair = std::pair<std::uint16_t, std::uint16_t>;  // OPC port, REST port

  /// Reads the configuration and the port map; raises ConfigurationException on a bad configuration.
  /// Logs through the given logger, or the process's MQTT logger when none is given.
  explicit PortPool(std::shared_ptr<spdlog::logger> logger = nullptr);
  virtual ~PortPool() = default;
  PortPool(const PortPool&) = delete;
  PortPool& operator=(const PortPool&) = delete;

  /// The device's pair packed as (REST << 16) | OPC; records the request and saves the map.
  /// Entries of the spared serial numbers (running devices) are evicted only when no other entry
  /// can go.
  std::uint32_t get_ports(const std::string& serial, const std::set<std::string>& spared = {});

  std::uint16_t range_start() const { return device_port_range_start; }
  std::uint16_t port_count() const { return max_device_ports; }

  static std::string config_path();
  static std::string port_map_path();

 private:
  void load_config();
  void load_port_map();
  PortPair allocate_ports(const std::string& serial);
  std::vector<PortPair> get_all_port_pairs() const;
  std::vector<PortPair> get_bound_ports() const;
  std::vector<PortPair> get_free_port_pairs() const;
  void evict_oldest(const std::set<std::string>& spared);
  bool save_port_map() const;
  std::shared_ptr<spdlog::logger> log() const;

  std::uint16_t device_port_range_start = 0;
  std::uint16_t max_device_ports = 0;
  nlohmann::json port_map;
  std::mutex pool_mutex;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace kx::gateway
