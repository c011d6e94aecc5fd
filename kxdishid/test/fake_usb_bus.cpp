/*
 * Implements FakeUsbBus. switched_off and cycles, guarded by mutex, are the state shared by both
 * bus calls. send_hub_request appends every request to the log and fails when the "fail" file
 * names its kind. Otherwise it records an "off" request in switched_off, and an "on" request for a
 * port that was off in cycles. list_devices rereads devices.json on every call, hides devices
 * behind switched-off ports and raises addresses by their cycle counts.
 */
#include "fake_usb_bus.hpp"

#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kx::gateway::test {

namespace {

bool is_prefix(const PortPath& prefix, const PortPath& path) {
  // An equal path counts as a prefix, so the device on the switched port itself is hidden too;
  // {1,2} is a prefix of {1,2,4}.
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

FakeUsbBus::FakeUsbBus(std::string path) : directory(std::move(path)) {}

std::vector<UsbDeviceEntry> FakeUsbBus::list_devices() {
  std::ifstream file(directory + "/devices.json");
  // Without exceptions, a missing or malformed file parses to a non-array value and lists nothing.
  const nlohmann::json document = nlohmann::json::parse(file, nullptr, false);
  std::vector<UsbDeviceEntry> devices;
  if (!document.is_array()) {
    return devices;
  }
  std::lock_guard<std::mutex> lock(mutex);
  try {
    for (const auto& element : document) {
      UsbDeviceEntry device;
      // A missing key or a value of the wrong type throws, and the catch below then discards the
      // whole listing.
      device.bus = element.at("bus").get<std::uint8_t>();
      device.address = element.at("address").get<std::uint8_t>();
      device.port_numbers = element.at("ports").get<PortPath>();
      if (element.contains("vendor") && element.contains("product")) {
        device.has_descriptor = true;
        device.vendor_id = element["vendor"].get<std::uint16_t>();
        device.product_id = element["product"].get<std::uint16_t>();
      }
      bool hidden = false;
      int address_offset = 0;
      for (const auto& port : switched_off) {
        hidden = hidden || (port.first == device.bus && is_prefix(port.second, device.port_numbers));
      }
      // Counts from every cycled port on the path add up; device 3 behind {1,2}, cycled once, is
      // listed at address 4.
      for (const auto& [port, count] : cycles) {
        if (port.first == device.bus && is_prefix(port.second, device.port_numbers)) {
          address_offset += count;
        }
      }
      if (!hidden) {
        device.address = static_cast<std::uint8_t>(device.address + address_offset);
        devices.push_back(std::move(device));
      }
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return devices;
}

int FakeUsbBus::send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) {
  std::lock_guard<std::mutex> lock(mutex);
  {
    // The log is opened and closed for each request, so each line is on disk before the call
    // returns.
    std::ofstream log(directory + "/requests.log", std::ios::app);
    log << fmt::format("{} 0x{:02x} {} {} {} 0 {}\n", port_path_text(bus, hub), request.request_type, request.request,
                       request.value, request.index, request.timeout_ms);
  }
  // Other request codes get an empty kind, which fails never matches.
  const std::string kind = request.request == 1 ? "off" : request.request == 3 ? "on" : "";
  if (fails(kind)) {
    return LIBUSB_ERROR_IO;
  }
  // The index becomes the last port number, appended to the hub's path.
  if (request.value == 8 && request.index > 0 && request.index <= 255) {
    PortPath path = hub;
    path.push_back(static_cast<std::uint8_t>(request.index));
    const Port port{bus, path};
    if (kind == "off") {
      switched_off.insert(port);
    } else if (kind == "on" && switched_off.erase(port) > 0) {
      ++cycles[port];
    }
  }
  return 0;
}

bool FakeUsbBus::fails(const std::string& kind) const {
  // The file is reread on every call, so a test can change it while running; a missing file means
  // nothing fails.
  std::ifstream file(directory + "/fail");
  std::string word;
  while (file >> word) {
    if (!kind.empty() && word == kind) {
      return true;
    }
  }
  return false;
}

}  // namespace kx::gateway::test
