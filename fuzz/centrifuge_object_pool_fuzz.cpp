// Object pools: gzip'd or plain XML text, then the look-ups of the device; any bytes give
// parameters or a ProtocolErrorException (any other exception escapes and is a finding).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "kx/device/centrifuge/direct_usb_protocol.hpp"

namespace centrifuge_object_pool_fuzz {

namespace centrifuge = kx::device::centrifuge;

KX_FUZZ_TARGET(centrifuge_object_pool) {
  std::string xml;
  try {
    xml = centrifuge::direct_usb::inflate_object_pool(std::vector<std::uint8_t>(data, data + size));
  } catch (const centrifuge::ProtocolErrorException&) {
    xml.assign(reinterpret_cast<const char*>(data), size);
  }
  try {
    const centrifuge::direct_usb::ObjectPool pool(xml);
    const centrifuge::DirectUSBPath paths[] = {
        {"DeviceState", "bState", "", "Running"}, {"DeviceInfo", "CefuName"}, {"DeviceInfo", "Cycles", "", "Cycles"},
        {"Lid", "Struct", "bStates", "Open"}, {"A", "", "B", "c"}};
    for (const auto& path : paths) {
      try {
        (void)pool.lookup(path);
      } catch (const centrifuge::ProtocolErrorException&) {
      }
    }
  } catch (const centrifuge::ProtocolErrorException&) {
  }
  return 0;
}

}  // namespace centrifuge_object_pool_fuzz
