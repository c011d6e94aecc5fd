#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kx/kxdishid/usb_bus.hpp"

namespace kx::gateway {

/// One hub port whose power was switched off: the bus and the port path of the device behind it.
struct SwitchedPort {
  std::uint8_t bus = 0;
  PortPath port_numbers;

  bool operator==(const SwitchedPort& other) const {
    return bus == other.bus && port_numbers == other.port_numbers;
  }
};

/// Reads the text of the switched-off ports file: a JSON array of {"bus": n, "ports": [n, ...]},
/// the bus 0 to 255, two to seven port numbers 1 to 255. Throws std::invalid_argument for any
/// other text.
std::vector<SwitchedPort> parse_switched_ports(const std::string& text);
std::string make_switched_ports_text(const std::vector<SwitchedPort>& ports);

/// The ports the program switched off and has not switched on again, kept in a file so that a
/// restarted program can switch them on. Every change rewrites the file atomically. Not
/// thread-safe.
class PoweredOffPorts {
 public:
  /// An empty store for the file; nothing is read yet.
  explicit PoweredOffPorts(std::string path);

  /// Reads the file; a missing file holds no ports. Throws std::invalid_argument or
  /// std::system_error when the file cannot be read; the store is then empty.
  void load();

  const std::vector<SwitchedPort>& ports() const { return entries; }
  /// Adds the port (once) and rewrites the file; throws std::system_error when writing fails.
  void add(const SwitchedPort& port);
  /// Removes the port and rewrites the file when it was listed; throws std::system_error when
  /// writing fails.
  void remove(const SwitchedPort& port);

 private:
  void store() const;

  std::string path;
  std::vector<SwitchedPort> entries;
};

/// Where the program keeps its switched-off ports (below $KX_ROOT when set).
std::string powered_off_ports_path();

}  // namespace kx::gateway
