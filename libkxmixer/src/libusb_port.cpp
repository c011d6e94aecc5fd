/*
 * Implements the USB port and device interfaces over libusb. Each port creates one libusb context,
 * shared with every device it opens, so libusb_exit runs only after the port and all its devices
 * are gone. listDevices and open each fetch a fresh device list and free it before returning. A
 * device's handle is closed when its object is destroyed.
 */
#include <libusb.h>

#include "kx/device/mixer/usb_port.hpp"

namespace kx::device::mixer {

namespace {

// Owns the libusb context. A failed libusb_init leaves context null, and listDevices and open then
// behave as if no device were present.
struct Context {
  Context() {
    if (libusb_init(&context) != 0) {
      context = nullptr;
    }
  }
  ~Context() {
    if (context != nullptr) {
      libusb_exit(context);
    }
  }
  // Not copyable, so libusb_exit runs once per context.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  libusb_context* context = nullptr;
};

class LibusbDevice : public IUsbHidDevice {
public:
  LibusbDevice(std::shared_ptr<Context> context, libusb_device_handle* handle)
      : context(std::move(context)), handle(handle) {}
  // Closes the handle it was given. The context member is destroyed only after this body runs, so
  // the context is still alive while the handle is closed.
  ~LibusbDevice() override { libusb_close(handle); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  int kernelDriverActive(int interface) override { return libusb_kernel_driver_active(handle, interface); }
  int detachKernelDriver(int interface) override { return libusb_detach_kernel_driver(handle, interface); }
  int attachKernelDriver(int interface) override { return libusb_attach_kernel_driver(handle, interface); }
  int claimInterface(int interface) override { return libusb_claim_interface(handle, interface); }
  int releaseInterface(int interface) override { return libusb_release_interface(handle, interface); }
  int interruptTransfer(unsigned char endpoint, unsigned char* data, int length, int* transferred,
                        unsigned int timeout) override {
    *transferred = 0;
    // libusb waits without end for 0; every transfer here has a limit.
    return libusb_interrupt_transfer(handle, endpoint, data, length, transferred, timeout == 0 ? 1 : timeout);
  }

private:
  // Keeps the context alive while this handle is open.
  std::shared_ptr<Context> context;
  libusb_device_handle* handle;
};

class LibusbPort : public IUsbHidPort {
public:
  LibusbPort() : context(std::make_shared<Context>()) {}

  // Lists every device libusb reports. A device whose descriptor cannot be read is still listed,
  // with has_descriptor false and no ids. A negative count from libusb skips the loop and gives an
  // empty list.
  std::vector<UsbDeviceInfo> listDevices() override {
    std::vector<UsbDeviceInfo> devices;
    if (context->context == nullptr) {
      return devices;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->context, &list);
    for (ssize_t i = 0; i < count; ++i) {
      UsbDeviceInfo info;
      info.bus = libusb_get_bus_number(list[i]);
      info.address = libusb_get_device_address(list[i]);
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) == 0) {
        info.has_descriptor = true;
        info.vendor_id = descriptor.idVendor;
        info.product_id = descriptor.idProduct;
      }
      devices.push_back(info);
    }
    if (list != nullptr) {
      libusb_free_device_list(list, 1);
    }
    return devices;
  }

  // Matches on bus and address only. error stays LIBUSB_ERROR_NO_DEVICE when no device matches or
  // there is no context; otherwise it holds libusb_open's result. nullptr is returned whenever no
  // handle was opened.
  std::unique_ptr<IUsbHidDevice> open(std::uint8_t bus, std::uint8_t address, int* error) override {
    *error = LIBUSB_ERROR_NO_DEVICE;
    if (context->context == nullptr) {
      return nullptr;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context->context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
        *error = libusb_open(list[i], &handle);
        break;
      }
    }
    if (list != nullptr) {
      libusb_free_device_list(list, 1);
    }
    if (handle == nullptr) {
      return nullptr;
    }
    return std::make_unique<LibusbDevice>(context, handle);
  }

  // Returns an empty string when libusb gives no text, so the caller can use its own message
  // instead.
  std::string errorText(int error) override {
    const char* text = libusb_strerror(error);
    return text != nullptr ? text : "";
  }

private:
  std::shared_ptr<Context> context;
};

}  // namespace

std::shared_ptr<IUsbHidPort> makeLibusbHidPort() { return std::make_shared<LibusbPort>(); }

}  // namespace kx::device::mixer
