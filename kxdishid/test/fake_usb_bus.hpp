#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx/kxdishid/usb_bus.hpp"

namespace kx::gateway::test {

/// A USB bus driven by files in one directory, for the test build of the program:
/// - "devices.json": the attached devices, [{"bus":1,"address":3,"ports":[1,2],"vendor":1155,
///   "product":22352}, ...], read on every listing (a device without "vendor" or "product" has no
///   readable descriptor; a missing or malformed file lists nothing);
/// - "fail": the kinds of hub requests that fail, words "on" and "off";
/// - "requests.log": every hub request, appended as "1-1 0x23 1 8 2 0 5000" (hub, bmRequestType,
///   bRequest, wValue, wIndex, length, time-out).
/// A port switched off hides the devices behind it; switched on again, they are listed with their
/// address plus one per completed power cycle.
class FakeUsbBus : public UsbBus {
 public:
  explicit FakeUsbBus(std::string directory);

  std::vector<UsbDeviceEntry> list_devices() override;
  int send_hub_request(std::uint8_t bus, const PortPath& hub, const ControlRequest& request) override;

 private:
  using Port = std::pair<std::uint8_t, PortPath>;
  bool fails(const std::string& kind) const;

  std::string directory;
  std::mutex mutex;
  std::set<Port> switched_off;
  std::map<Port, int> cycles;
};

}  // namespace kx::gateway::test
