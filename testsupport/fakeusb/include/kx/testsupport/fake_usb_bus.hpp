#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx/device/mixer/usb_port.hpp"
#include "kx/kxdishid/usb_bus.hpp"

namespace kx::gateway::test {

/// A USB bus driven by files in one directory, for the test builds of the programs:
/// - "devices.json": the attached devices, [{"bus":1,"address":3,"ports":[1,2],"vendor":1155,
///   "product":22352,"hid":"mixer.sock"}, ...], read on every listing (a device without "vendor"
///   or "product" has no readable descriptor; a missing or malformed file lists nothing);
/// - "fail": the kinds of hub requests that fail, words "on" and "off";
/// - "requests.log": every hub request, appended as "1-1 0x23 1 8 2 0 5000" (hub, bmRequestType,
///   bRequest, wValue, wIndex, length, time-out);
/// - "claim": "busy N" makes the next N interface claims fail busy, "access" every claim fail
///   with an access error;
/// - "hid.log": every open, kernel-driver call, claim and release, appended as "open 1 3".
/// A port switched off hides the devices behind it; switched on again, they are listed with their
/// address plus one per completed power cycle.
/// A device's "hid" names a SOCK_SEQPACKET socket (relative to the directory unless absolute) to
/// which opening connects: every interrupt transfer is one packet each way, a closed socket is
/// LIBUSB_ERROR_NO_DEVICE, and a read without a packet in its time, or a write the peer does not
/// take in its time (the socket's buffer full), LIBUSB_ERROR_TIMEOUT. A device's "send_buffer"
/// (bytes) makes that buffer smaller, so that a peer that stops reading is felt after a few reports.
class FakeUsbBus : public UsbBus, public kx::device::mixer::IUsbHidPort {
 public:
  explicit FakeUsbBus(std::string directory);

  std::vector<UsbDeviceEntry> list_devices() override;
  int send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) override;

  std::vector<kx::device::mixer::UsbDeviceInfo> listDevices() override;
  std::unique_ptr<kx::device::mixer::IUsbHidDevice> open(std::uint8_t bus, std::uint8_t address, int* error) override;
  std::string errorText(int error) override;

  /// Fills what the bus holds for the open device at bus and address with reports without
  /// payload, as a device that stops taking reports leaves it: the next write waits for room.
  /// The number of reports; 0 when no such device is open.
  std::size_t fill_output(std::uint8_t bus, std::uint8_t address);

  /// Called by the open devices.
  void log(const std::string& line);
  int next_claim_result();
  void opened(const std::string& name, int socket);
  void closed(const std::string& name);

 private:
  using Port = std::pair<std::uint8_t, PortPath>;
  struct Listed {
    UsbDeviceEntry entry;
    std::string hid;
    int send_buffer = 0;
  };
  std::vector<Listed> read_devices();
  bool fails(const std::string& kind) const;

  std::string directory;
  std::mutex mutex;
  std::set<Port> switched_off;
  std::map<Port, int> cycles;
  /// The sockets of the open devices by "bus address".
  std::map<std::string, int> sockets;
};

}  // namespace kx::gateway::test
