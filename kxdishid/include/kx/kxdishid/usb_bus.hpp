#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx::gateway {

/// The port numbers from the root hub down to a device, at most 7.
using PortPath = std::vector<std::uint8_t>;

/// Longest port path the USB topology allows.
inline constexpr std::size_t MAX_PORT_NUMBERS = 7;

/// One device of a USB listing.
struct UsbDeviceEntry {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  PortPath port_numbers;
  /// False when the device descriptor could not be read; the ids are then 0.
  bool has_descriptor = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

/// A control transfer without data stage.
struct ControlRequest {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  unsigned int timeout_ms = 0;
};

/// The USB access of the mixer discovery: listing the devices and sending requests to hubs.
/// Implementations are safe to call from several threads and keep no device open across calls.
class UsbBus {
 public:
  virtual ~UsbBus() = default;

  /// Every attached device in the order of the bus's device list; empty when the bus cannot be
  /// read.
  virtual std::vector<UsbDeviceEntry> list_devices() = 0;
  /// Sends the request to the first device on the bus whose port path equals hub. The transfer's
  /// result: non-negative on success, a negative libusb error code when the hub is absent, cannot
  /// be opened or the transfer fails.
  virtual int send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) = 0;
};

/// The bus through libusb-1.0: every call opens its own context and device list and releases
/// both before it returns.
std::unique_ptr<UsbBus> make_libusb_bus();

/// The kernel's name of a USB device: the bus number, "-", then the port numbers joined by "."
/// ("1-1.2"); the bus number alone for an empty path.
std::string port_path_text(std::uint8_t bus, const PortPath& port_numbers);

}  // namespace kx::gateway
