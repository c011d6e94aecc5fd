#pragma once

// The USB access of the mixer library: listing devices, opening one, and the kernel-driver,
// interface and interrupt-transfer calls of its HID interface. libusb-1.0 behind it by default;
// codes are libusb's error numbers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kx::device::mixer {

namespace usb_error {
constexpr int IO = -1;
constexpr int ACCESS = -3;
constexpr int NO_DEVICE = -4;
constexpr int NOT_FOUND = -5;
constexpr int BUSY = -6;
constexpr int TIMEOUT = -7;
}  // namespace usb_error

constexpr std::uint16_t MIXER_VENDOR_ID = 0x0483;
constexpr std::uint16_t MIXER_PRODUCT_ID = 0x5750;
constexpr unsigned char HID_ENDPOINT_OUT = 0x01;
constexpr unsigned char HID_ENDPOINT_IN = 0x81;

struct UsbDeviceInfo {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  // False when the device descriptor could not be read; the ids are then 0.
  bool has_descriptor = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// An open device.
class IUsbHidDevice {
public:
  virtual ~IUsbHidDevice() = default;
  // 1 a kernel driver holds the interface, 0 none, a negative error code when the query failed.
  virtual int kernelDriverActive(int interface) = 0;
  // 0 or a negative error code.
  virtual int detachKernelDriver(int interface) = 0;
  // 0 or a negative error code.
  virtual int attachKernelDriver(int interface) = 0;
  // 0 or a negative error code.
  virtual int claimInterface(int interface) = 0;
  // 0 or a negative error code.
  virtual int releaseInterface(int interface) = 0;
  // One interrupt transfer of up to length bytes within timeout ms (at least 1); bytes moved in
  // *transferred (0 on failure). 0 or a negative error code.
  virtual int interruptTransfer(unsigned char endpoint, unsigned char* data, int length, int* transferred,
                                unsigned int timeout) = 0;
};

class IUsbHidPort {
public:
  virtual ~IUsbHidPort() = default;
  // Attached devices in list order; empty when the bus cannot be read.
  virtual std::vector<UsbDeviceInfo> listDevices() = 0;
  // The device at bus and address opened; null with *error (negative) when that fails.
  virtual std::unique_ptr<IUsbHidDevice> open(std::uint8_t bus, std::uint8_t address, int* error) = 0;
  // Text of an error code; empty when there is none.
  virtual std::string errorText(int error) = 0;
};

// libusb-1.0 with a context of its own, ended with the port and its last open device.
std::shared_ptr<IUsbHidPort> makeLibusbHidPort();

}  // namespace kx::device::mixer
