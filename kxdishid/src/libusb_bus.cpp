/*
 * Implements UsbBus on libusb. Each call builds a fresh context and device list through
 * DeviceList, which frees both when the call returns, so no libusb state survives between calls.
 * list_devices reports each device's bus, address and port path, plus vendor and product ids when
 * its descriptor is readable. send_hub_request finds a hub by bus and port path, opens it and
 * sends one control transfer with no data stage. port_path_text turns a bus and port path into
 * text such as "1-1.2".
 */
#include "libusb_bus.hpp"

namespace kx::gateway {

namespace {

// One libusb context with its device list, both released on destruction.
class DeviceList {
 public:
  DeviceList() {
    // If init fails, context, list and size stay null and zero, so begin() equals end(), loops run
    // zero times and the destructor frees nothing.
    if (libusb_init(&context) < 0) {
      context = nullptr;
      return;
    }
    // The count leaves out the list's terminating null entry, so end() stops before it.
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
      list = nullptr;
      return;
    }
    size = static_cast<std::size_t>(count);
  }
  ~DeviceList() {
    if (list != nullptr) {
      // The 1 also drops the reference the list holds on each device.
      libusb_free_device_list(list, 1);
    }
    if (context != nullptr) {
      libusb_exit(context);
    }
  }
  // A copy would free the same list and context twice.
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  libusb_device* const* begin() const { return list; }
  libusb_device* const* end() const { return list + size; }

 private:
  libusb_context* context = nullptr;
  libusb_device** list = nullptr;
  std::size_t size = 0;
};

class LibusbBus : public UsbBus {
 public:
  std::vector<UsbDeviceEntry> list_devices() override {
    std::vector<UsbDeviceEntry> devices;
    const DeviceList list;
    for (libusb_device* device : list) {
      UsbDeviceEntry entry;
      entry.bus = libusb_get_bus_number(device);
      entry.address = libusb_get_device_address(device);
      entry.port_numbers = get_port_numbers(device);
      libusb_device_descriptor descriptor{};
      // On failure has_descriptor stays false and the ids keep their defaults.
      if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
        entry.has_descriptor = true;
        entry.vendor_id = descriptor.idVendor;
        entry.product_id = descriptor.idProduct;
      }
      devices.push_back(std::move(entry));
    }
    return devices;
  }

  int send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) override {
    const DeviceList list;
    for (libusb_device* device : list) {
      // A hub matches only on the same bus with an equal full port path, e.g. bus 1 with {1} for
      // the hub at "1-1".
      if (libusb_get_bus_number(device) != bus || get_port_numbers(device) != hub) {
        continue;
      }
      libusb_device_handle* handle = nullptr;
      const int opened = libusb_open(device, &handle);
      if (opened < 0) {
        // The negative libusb error from opening is returned as it is.
        return opened;
      }
      // With no data stage this returns 0 on success or a negative libusb error. The handle is
      // closed before returning either way.
      const int result = libusb_control_transfer(handle, request.request_type, request.request, request.value,
                                                 request.index, nullptr, 0, request.timeout_ms);
      libusb_close(handle);
      return result;
    }
    // Reached when no device on the bus has that port path.
    return LIBUSB_ERROR_NOT_FOUND;
  }
};

}  // namespace

PortPath get_port_numbers(libusb_device* device) {
  std::uint8_t numbers[MAX_PORT_NUMBERS];
  // A path longer than the buffer makes libusb report an error, which gives an empty path here, as
  // for a root hub.
  const int count = libusb_get_port_numbers(device, numbers, static_cast<int>(MAX_PORT_NUMBERS));
  if (count < 0) {
    return {};
  }
  return PortPath(numbers, numbers + count);
}

std::unique_ptr<UsbBus> make_libusb_bus() { return std::make_unique<LibusbBus>(); }

std::string port_path_text(std::uint8_t bus, const PortPath& port_numbers) {
  std::string text = std::to_string(bus);
  for (std::size_t i = 0; i < port_numbers.size(); ++i) {
    // Bus 1 with ports {1, 2} gives "1-1.2". An empty path gives just "1".
    text += (i == 0 ? "-" : ".") + std::to_string(port_numbers[i]);
  }
  return text;
}

}  // namespace kx::gateway
